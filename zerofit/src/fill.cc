// Zero and 0xFF fill, and the identity that reduces the one to the other.
//
// For byte strings of one length N, CRC-32 is affine (crc32/crc32.h):
// crc(x) = R(x) XOR crc(N zeros), R the bare register, which is linear. So
// for x and y of length N
//
//     crc(x XOR y) = crc(x) XOR crc(y) XOR crc(N zeros),
//
// and with y = N bytes 0xFF, complementing every byte of x changes its
// CRC-32 by crc(N x 0xFF) XOR crc(N zeros) = R(N x 0xFF), a constant of the
// length alone. An image in 0xFF fill, complemented, is the complemented
// core in zero fill; so the sweep in 0xFF fill is the zero-fill sweep of
// the complemented core, for the complemented target, placement for
// placement.
//
// R(n x 0xFF) in O(log n): each byte carries the register of the bytes
// before it through one byte (a product by x^8, crc32/gf32.h) and adds
// R(0xFF) = crc_table[0xFF], so R(n x 0xFF) = R(0xFF) (1 + x^8 + ... +
// x^(8(n-1))) = R(0xFF) (x^(8n) + 1) / (x^8 + 1), a geometric sum whose
// ratio x^8 is not 1.

#include "zerofit/src/fill.h"

#include <algorithm>

#include "crc32/gf32.h"

namespace zerofit {
namespace {

constexpr std::uint32_t GF_ONE = 0x80000000;  // 1 in the register's bit order

std::uint32_t ones_register(std::uint64_t n) {
  const std::uint32_t sum = crc32::gf_mul(crc32::gf_x8n(n) ^ GF_ONE, crc32::gf_inv(crc32::gf_x8n(1) ^ GF_ONE));
  return crc32::gf_mul(crc32::crc_table[0xFF], sum);
}

}  // namespace

std::optional<Fill> parse_fill(std::string_view text) {
  if (text == "00") return Fill::Zeros;
  if (text.size() == 2 && (text[0] == 'f' || text[0] == 'F') && (text[1] == 'f' || text[1] == 'F')) {
    return Fill::Ones;
  }
  return std::nullopt;
}

crc32::Crc extend_by_fill(crc32::Crc crc, Fill fill, std::uint64_t n) {
  const crc32::Crc zeros_extended = crc32::extend_by_zeros(crc, n);
  if (fill == Fill::Zeros) return zeros_extended;
  // A || n x 0xFF is A || n zeros with its last n bytes complemented: the
  // identity above, for strings of A's length and n more, changes the CRC-32
  // by R(|A| zeros || n x 0xFF), which is R(n x 0xFF).
  return crc32::Crc{static_cast<std::uint32_t>(zeros_extended) ^ ones_register(n)};
}

std::uint32_t complemented_crc(std::uint32_t crc, std::uint64_t len) { return crc ^ ones_register(len); }

common::FilePiece fill_piece(Fill fill, std::uint64_t n) {
  if (fill == Fill::Zeros) return common::ZeroRun{n};
  return common::ProducedRun{n, [](std::uint64_t, std::span<std::uint8_t> out) -> std::optional<common::IoError> {
                               std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
                               return std::nullopt;
                             }};
}

}  // namespace zerofit
