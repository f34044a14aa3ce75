#include "crc32_roll.h"

#include <algorithm>

namespace crc32_roll {

RollingCrc::RollingCrc(std::vector<std::uint8_t> initial) : ring(std::move(initial)) {
  // Only the window's length enters the table; zero bytes serve as filler.
  const common::Crc32Hasher zeros = common::zero_run(ring.size());
  for (unsigned b = 0; b < 256; ++b) {
    common::Crc32Hasher t;
    const auto byte = static_cast<std::uint8_t>(b);
    t.update({&byte, 1});
    t.combine(zeros);
    leave_table[b] = t.crc() ^ zeros.crc();
  }
  crc_reg = ~common::crc32_of(ring);
}

std::size_t RollingCrc::push_until(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  common::check(!ring.empty(), "window is not empty");
  // Locals, so the stores into the ring cannot make the compiler reload them.
  const std::uint32_t want_reg = ~crc;
  std::uint32_t reg = crc_reg;
  std::uint64_t p = pos;
  std::uint8_t* const r = ring.data();
  const std::uint64_t n = ring.size();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i++];
    reg = common::crc_reg_byte(reg, c) ^ leave_table[r[p]];
    r[p] = c;
    if (++p == n) p = 0;
    if (reg == want_reg) break;
  }
  crc_reg = reg;
  pos = p;
  return i;
}

std::vector<std::uint8_t> RollingCrc::window() const {
  std::vector<std::uint8_t> out;
  out.reserve(ring.size());
  for (const auto piece : window_pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::array<std::span<const std::uint8_t>, 2> RollingCrc::window_pieces() const {
  const std::span<const std::uint8_t> all(ring);
  return {all.subspan(pos), all.first(pos)};
}

}  // namespace crc32_roll
