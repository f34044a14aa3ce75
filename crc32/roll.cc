#include "crc32_roll.h"

namespace crc32_roll {

std::array<std::uint32_t, 256> make_leave_table(std::uint64_t n) {
  std::array<std::uint32_t, 256> table;
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    table[b] = common::crc_zero_shift(common::crc32_of({&byte, 1}), n);
  }
  return table;
}

RollingCrc::RollingCrc(std::vector<std::uint8_t> initial)
    : ring_(std::move(initial)),
      leave_table_(make_leave_table(ring_.size())),
      crc_reg_(~common::crc32_of(ring_)) {}

std::vector<std::uint8_t> RollingCrc::window() const {
  std::vector<std::uint8_t> out;
  out.reserve(ring_.size());
  for (const auto piece : window_pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::array<std::span<const std::uint8_t>, 2> RollingCrc::window_pieces() const {
  const std::span<const std::uint8_t> all(ring_);
  return {all.subspan(pos_), all.first(pos_)};
}

}  // namespace crc32_roll
