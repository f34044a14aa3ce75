/*
 * Builds the table that cancels a departing byte's share of a window's CRC-32, and reads the ring
 * that push overwrites in place.
 */
#include "crc32/roll.h"

#include "crc32/gf32.h"

namespace crc32 {

std::array<std::uint32_t, 256> leave_table(std::uint64_t n) {
  const std::uint32_t zeros = gf_x8n(n);
  std::array<std::uint32_t, 256> table;
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    table[b] = gf_mul(crc32_of({&byte, 1}), zeros);
  }
  return table;
}

// Members initialize in declaration order, ring_ first, so the table and the register read the
// moved-in bytes.
RollingCrc::RollingCrc(std::vector<std::uint8_t> initial)
    : ring_(std::move(initial)),
      leave_table_(crc32::leave_table(ring_.size())),
      crc_reg_(~crc32_of(ring_)) {}

std::vector<std::uint8_t> RollingCrc::window() const {
  std::vector<std::uint8_t> out;
  out.reserve(ring_.size());
  for (const auto piece : window_pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::array<std::span<const std::uint8_t>, 2> RollingCrc::window_pieces() const {
  const std::span<const std::uint8_t> all(ring_);
  // With pos_ at 0 the second piece is empty.
  return {all.subspan(pos_), all.first(pos_)};
}

}  // namespace crc32
