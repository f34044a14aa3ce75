/*
 * Keeps the CRC-32 of a fixed-length window held in a ring, with a table giving what each byte
 * value contributes once n bytes have followed it.
 */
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

// The later initialisers read ring because initial is already moved from, so ring must be declared
// first.
RollingCrc::RollingCrc(std::vector<std::uint8_t> initial)
    : ring(std::move(initial)),
      leave_table(make_leave_table(ring.size())),
      crc_reg(~common::crc32_of(ring)) {}

std::vector<std::uint8_t> RollingCrc::window() const {
  std::vector<std::uint8_t> out;
  out.reserve(ring.size());
  for (const auto piece : window_pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::array<std::span<const std::uint8_t>, 2> RollingCrc::window_pieces() const {
  const std::span<const std::uint8_t> all(ring);
  // In window order: with 5 bytes and pos 2, indices 2 to 4, then 0 to 1.
  return {all.subspan(pos), all.first(pos)};
}

}  // namespace crc32_roll
