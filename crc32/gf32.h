#pragma once

// Arithmetic in GF(2^32) = GF(2)[x] / P(x), P the CRC-32 polynomial, and the
// discrete logarithm that turns zerofit's search into a formula.
//
// Elements are written the way the reflected CRC register holds them: bit 31
// is the coefficient of x^0, bit 0 that of x^31, so 1 is 0x80000000 and x is
// 0x40000000. In this form one zero byte through the bare register is a
// multiplication by x^8 (crc_shift_bit is a multiplication by x), and Z^n, n
// zero bytes, is a multiplication by x^(8n).
//
// P is primitive: x generates the 2^32 - 1 non-zero elements, and so does x^8,
// since 8 is coprime to 2^32 - 1 = 3 * 5 * 17 * 257 * 65537. Every non-zero c
// is therefore x^(8k) for exactly one k in [0, 2^32 - 1); byte_log finds it
// by Pohlig-Hellman, one small logarithm per prime factor joined by the
// Chinese remainder theorem.

#include <cstdint>
#include <optional>

namespace zerofit {

inline constexpr std::uint32_t GF_ONE = 0x80000000;
// The order of the multiplicative group, and so of x and of x^8.
inline constexpr std::uint64_t GF_ORDER = 0xFFFFFFFF;

[[nodiscard]] std::uint32_t gf_mul(std::uint32_t a, std::uint32_t b);
[[nodiscard]] std::uint32_t gf_pow(std::uint32_t a, std::uint64_t e);
// The inverse of a non-zero a.
[[nodiscard]] std::uint32_t gf_inv(std::uint32_t a);

// The k in [0, GF_ORDER) with x^(8k) = c; nothing for c = 0, which no power
// reaches.
[[nodiscard]] std::optional<std::uint64_t> byte_log(std::uint32_t c);

// The placements k (zero bytes behind the core) whose image matches, as an
// arithmetic progression: first, first + step, ..., count of them, rising.
struct Placements {
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  std::uint64_t count = 0;
};

// All k in [0, max_k] with core_reg * x^(8k) = image_reg: the bare register
// of the core carried through k zero bytes equals the register the image
// must have.
[[nodiscard]] Placements matching_placements(std::uint32_t core_reg, std::uint32_t image_reg,
                                             std::uint64_t max_k);

}  // namespace zerofit
