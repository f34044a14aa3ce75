#pragma once

// The CRC-32 a missing prefix or suffix must have, given the complete target's
// CRC-32 and the bytes that are present. Both solve the concatenation identity
// of crc32/crc32.h for one term:
//
//   missing suffix S after a known prefix P:  crc(S) = Z^|S|(crc(P)) XOR target
//   missing prefix P before a known suffix S: crc(P) = Z^-|S|(target XOR crc(S))
//
// The second needs no length of P, only the inverse of feeding |S| zero bytes.

#include <array>
#include <cstdint>
#include <span>

namespace crc32 {

// A linear map on 32-bit values over GF(2). Word i holds the image of the bit
// of weight 2^(31 - i): word 0 is the image of bit 31, word 31 that of bit 0.
// (zlib's combine matrices store the same columns in the opposite order.)
using Gf2Matrix = std::array<std::uint32_t, 32>;

// m applied to v: the XOR of the words i for which bit 31 - i of v is set.
// At most 32 steps, fewer when v's low bits are clear.
[[nodiscard]] constexpr std::uint32_t mat_apply(const Gf2Matrix& m, std::uint32_t v) {
  std::uint32_t result = 0;
  for (std::size_t i = 0; v != 0; ++i, v <<= 1) {
    if (v & 0x80000000u) result ^= m[i];
  }
  return result;
}

// dst = src * src. dst and src must be distinct.
constexpr void mat_square(Gf2Matrix& dst, const Gf2Matrix& src) {
  for (std::size_t i = 0; i < 32; ++i) dst[i] = mat_apply(src, src[i]);
}

// The inverse of feeding one zero bit into the reflected register. Forward,
// F(x) = (x >> 1) XOR (0xEDB88320 if bit 0 of x is set). Bit 31 of F(x) is set
// exactly when that XOR happened (the shift clears bit 31, the polynomial sets
// it), so U(y) = (y << 1) XOR (0xDB710641 if bit 31 of y is set): the shift
// undone, and 0xDB710641 = (0xEDB88320 << 1) | 1 removes the polynomial's other
// bits and restores the bit 0 the shift dropped.
[[nodiscard]] constexpr std::uint32_t unshift_bit(std::uint32_t y) {
  return (y << 1) ^ ((y & 0x80000000u) ? 0xDB710641u : 0);
}

inline constexpr Gf2Matrix UNSHIFT_BIT_MATRIX = [] {
  Gf2Matrix m{};
  for (std::size_t i = 0; i < 32; ++i) m[i] = unshift_bit(std::uint32_t{1} << (31 - i));
  return m;
}();

// Z^-n(v): undoes feeding n zero bytes, the way prefix_crc does it. O(log n):
// the inverse of 2^k zero bytes is squared up from the one-bit inverse, two
// bits of n per pass. Elsewhere unextend_by_zeros (crc32.h) gives the same
// map; each is the other's check over counts no suffix reaches.
[[nodiscard]] std::uint32_t unextend_by_matrices(std::uint32_t v, std::uint64_t n);

// CRC-32 of the target_size - prefix.size() bytes that follow prefix in a
// target of that size and CRC-32. 0 when nothing follows. Precondition:
// prefix.size() <= target_size. Linear in the prefix, O(log) in the rest.
[[nodiscard]] std::uint32_t suffix_crc(std::span<const std::uint8_t> prefix,
                                       std::uint64_t target_size, std::uint32_t target_crc);

// CRC-32 of everything that precedes suffix in a target of that CRC-32,
// whatever its length. Linear in the suffix, O(log) in its length otherwise.
[[nodiscard]] std::uint32_t prefix_crc(std::span<const std::uint8_t> suffix,
                                       std::uint32_t target_crc);

// The same two from the known part's CRC-32 and length alone, for a part
// read as a stream and not kept. O(log) in the lengths.
[[nodiscard]] std::uint32_t suffix_crc(std::uint32_t prefix_crc, std::uint64_t prefix_len,
                                       std::uint64_t target_size, std::uint32_t target_crc);
[[nodiscard]] std::uint32_t prefix_crc(std::uint32_t suffix_crc, std::uint64_t suffix_len,
                                       std::uint32_t target_crc);

}  // namespace crc32
