#pragma once

// MD5 as RFC 1321 defines it, fed incrementally. The block function and the
// padding are RFC 1321's; see that document for them.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace md5 {

using Md5Digest = std::array<std::uint8_t, 16>;

// The largest length one update takes: the bit count is kept in two 32-bit
// words and one update adds at most this many bytes to it.
inline constexpr std::uint64_t MD5_UPDATE_MAX = 0xFFFFFFFF;

// 0x80 followed by 63 zero bytes.
inline constexpr std::array<std::uint8_t, 64> MD5_PADDING = {0x80};

struct Md5Context {
  // state = 67452301 efcdab89 98badcfe 10325476, count = 0.
  Md5Context() = default;

  // Appends bytes to the message. Precondition: at most MD5_UPDATE_MAX bytes;
  // a longer message is fed in pieces, which gives the same digest. Linear.
  void update(std::span<const std::uint8_t> bytes);

  // Pads, appends the bit count and returns the digest; consumes the context.
  [[nodiscard]] Md5Digest finish() &&;

  std::array<std::uint8_t, 64> buffer{};  // the incomplete block
  std::array<std::uint32_t, 4> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  // Bits fed so far modulo 2^64, low word first. The bytes waiting in
  // buffer are (count[0] >> 3) & 0x3F.
  std::array<std::uint32_t, 2> count{};
};

// The digest as 32 lower-case hexadecimal digits, first byte first.
[[nodiscard]] std::string digest_hex(const Md5Digest& digest);

// Feeds any number of bytes, in updates of at most MD5_UPDATE_MAX each.
void update_long(Md5Context& ctx, std::span<const std::uint8_t> bytes);

}  // namespace md5
