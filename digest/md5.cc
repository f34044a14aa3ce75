/*
 * Computes MD5 incrementally: update counts the incoming bytes and passes each complete 64-byte
 * block to transform, which folds it into the four state words. Bytes short of a block wait in
 * buffer; how many is read back from count, so the two must advance together. finish pads through
 * update itself, then writes the bit length into the last block and hashes it.
 */
#include "digest/md5.h"

#include <algorithm>
#include <cstring>

#include "common/check.h"
#include "common/text.h"

namespace md5 {
namespace {

// s must be 1 to 31, since a shift by 32 is undefined; SHIFTS holds 4 to 23.
constexpr std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Built byte by byte, so p may be unaligned, as the caller's data can be, and the host's byte
// order does not matter.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// RFC 1321, section 3.4: per-step shifts and the sine-derived constants.
constexpr int SHIFTS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr std::uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Unrolled whole, every step's function, word and shift become constants.
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d), g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d, g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d), g = (7 * i) % 16;
    }
    // Taken before the words move along, as it needs the old a and b; the sums wrap modulo 2^32.
    const std::uint32_t next = b + rotl(a + f + SINES[i] + x[g], SHIFTS[i]);
    a = d, d = c, c = b, b = next;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

}  // namespace

void Md5Context::update(std::span<const std::uint8_t> bytes) {
  common::check(bytes.size() <= MD5_UPDATE_MAX, "len <= MD5_UPDATE_MAX");
  if (bytes.empty()) return;  // an empty span may point nowhere, which no copy may read from
  const auto len = static_cast<std::uint32_t>(bytes.size());
  // Read before count moves: after 70 bytes, 560 bits, it is 6.
  std::size_t used = (count[0] >> 3) & 0x3F;
  const std::uint32_t low = count[0] + (len << 3);
  if (low < count[0]) ++count[1];
  count[0] = low;
  // The top three bits that len << 3 drops: 2^29 bytes add 1 here and 0 to the low word.
  count[1] += len >> 29;

  // Top up a partial block first; whole blocks are then hashed in place.
  if (used != 0) {
    const std::size_t take = std::min(bytes.size(), 64 - used);
    std::memcpy(buffer.data() + used, bytes.data(), take);
    bytes = bytes.subspan(take);
    used += take;
    if (used < 64) return;
    transform(state, buffer.data());
  }
  while (bytes.size() >= 64) {
    transform(state, bytes.data());
    bytes = bytes.subspan(64);
  }
  // Nothing waits in buffer by now, so the remainder starts at its front.
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
}

Md5Digest Md5Context::finish() && {
  // Saved first, because padding through update advances count, and the length must cover the
  // message alone.
  const std::array<std::uint32_t, 2> bits = count;
  const std::size_t used = (count[0] >> 3) & 0x3F;
  // Fills up to byte 56 of a block, leaving 8 for the length, with at least one byte of padding:
  // 55 waiting take 1, 56 take 64 and run into another block.
  const std::size_t pad_len = used < 56 ? 56 - used : 120 - used;
  update(std::span(MD5_PADDING).first(pad_len));
  for (int w = 0; w < 2; ++w) {
    for (int k = 0; k < 4; ++k) buffer[56 + 4 * w + k] = static_cast<std::uint8_t>(bits[w] >> (8 * k));
  }
  transform(state, buffer.data());
  Md5Digest digest;
  for (int w = 0; w < 4; ++w) {
    for (int k = 0; k < 4; ++k) digest[4 * w + k] = static_cast<std::uint8_t>(state[w] >> (8 * k));
  }
  return digest;
}

void update_long(Md5Context& ctx, std::span<const std::uint8_t> bytes) {
  while (bytes.size() > MD5_UPDATE_MAX) {
    ctx.update(bytes.first(MD5_UPDATE_MAX));
    bytes = bytes.subspan(MD5_UPDATE_MAX);
  }
  ctx.update(bytes);
}

std::string digest_hex(const md5::Md5Digest& digest) { return common::lower_hex(digest); }

}  // namespace md5
