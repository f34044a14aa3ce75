#include "crc32_roll.h"

#include <algorithm>

namespace crc32_roll {

std::array<std::uint32_t, 256> make_leave_table(std::uint64_t n) {
  // crc(b || n zero bytes) XOR crc(n zero bytes) = Z^n(crc(b)): only the
  // window's length enters, so zero bytes serve as the filler.
  const common::Crc32Hasher zeros = common::zero_run(n);
  std::array<std::uint32_t, 256> table;
  for (unsigned b = 0; b < 256; ++b) {
    common::Crc32Hasher t;
    const auto byte = static_cast<std::uint8_t>(b);
    t.update({&byte, 1});
    t.combine(zeros);
    table[b] = t.crc() ^ zeros.crc();
  }
  return table;
}

RollingCrc::RollingCrc(std::vector<std::uint8_t> initial)
    : ring(std::move(initial)),
      leave_table(make_leave_table(ring.size())),
      crc_reg(~common::crc32_of(ring)) {}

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
