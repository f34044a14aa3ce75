#pragma once

// Arithmetic in GF(2^32) = GF(2)[x] / P(x), P the CRC-32 polynomial, and the
// discrete logarithm that turns zerofit's search into a formula. Z^n
// (crc32.h) is the multiplication by x^(8n), and every extend and unextend in
// the library computes it so, but one: prefix_crc (trim.h) keeps its own
// form, 32 x 32 bit matrices squared up from the one-bit inverse, and the
// tests hold the two against each other.
//
// Elements are written the way the reflected CRC register holds them: bit 31
// is the coefficient of x^0, bit 0 that of x^31, so 1 is 0x80000000 and x is
// 0x40000000. In this form one zero bit through the bare register
// (crc_shift_bit) is a multiplication by x, one zero byte a multiplication by
// x^8.
//
// P is primitive: x generates the 2^32 - 1 non-zero elements, and so does x^8,
// since 8 is coprime to 2^32 - 1 = 3 * 5 * 17 * 257 * 65537. Every non-zero c
// is therefore x^(8k) for exactly one k in [0, 2^32 - 1); byte_log finds it
// by Pohlig-Hellman, one small logarithm per prime factor joined by the
// Chinese remainder theorem. The same order makes x^(8n) depend only on
// n mod 2^32 - 1, which is how 64-bit counts are reduced.

#include <array>
#include <cstdint>
#include <optional>

#include "crc32/crc32.h"

namespace crc32 {

inline constexpr std::uint32_t GF_ONE = 0x80000000;
// The order of the multiplicative group, and so of x and of x^8.
inline constexpr std::uint64_t GF_ORDER = 0xFFFFFFFF;

// Schoolbook: for each coefficient of a, from x^0 up, add b when it is set,
// then multiply b by x. 32 steps.
[[nodiscard]] constexpr std::uint32_t gf_mul(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = GF_ONE; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = crc_shift_bit(b);
  }
  return product;
}

// a^e, by squaring: O(log e) products.
[[nodiscard]] std::uint32_t gf_pow(std::uint32_t a, std::uint64_t e);
// The inverse of a non-zero a.
[[nodiscard]] std::uint32_t gf_inv(std::uint32_t a);

// x^(8n), the multiplier of n zero bytes, and its inverse. At most 32
// products, from a table of x^(8 * 2^k).
[[nodiscard]] std::uint32_t gf_x8n(std::uint64_t n);
[[nodiscard]] std::uint32_t gf_x8n_inverse(std::uint64_t n);

// The k in [0, GF_ORDER) with x^(8k) = c; nothing for c = 0, which no power
// reaches.
[[nodiscard]] std::optional<std::uint64_t> byte_log(std::uint32_t c);

}  // namespace crc32
