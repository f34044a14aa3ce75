#include "crc32_roll.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
  if (bytes.size() >= LANES * MIN_LANE_LEN) return push_until_in_lanes(bytes, crc);
  return push_until_serial(bytes, crc);
}

std::size_t RollingCrc::push_until_serial(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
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

// One push depends on the register the previous one left, so a single
// window is bound by the latency of that chain, not by the processor's
// throughput. The bytes are therefore cut into LANES consecutive segments,
// each slid over by its own register in the same loop. A segment's first
// register is the window that ends where the segment starts, got from the
// concatenation identity at the cost of one bulk CRC over at most the bytes
// before it. The lanes only look for the first match; the window itself is
// then moved to it (or to the end) in one step.
std::size_t RollingCrc::push_until_in_lanes(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  const std::uint64_t n = ring.size();
  const std::size_t len = bytes.size();

  // leaving[i]: the byte that leaves when bytes[i] enters, i.e. the byte n
  // places before it in the stream; the first n of them are the window's.
  leaving.resize(len);
  const std::size_t from_window = static_cast<std::size_t>(std::min<std::uint64_t>(n, len));
  copy_window_prefix(std::span(leaving).first(from_window));
  std::copy(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(from_window),
            leaving.begin() + static_cast<std::ptrdiff_t>(from_window));

  const std::size_t seg = len / LANES;  // the last lane also takes the remainder
  std::array<std::uint32_t, LANES> reg;
  reg[0] = crc_reg;
  // bytes[0, start) and leaving[0, start), kept up only while lanes start
  // inside the first window's length (start grows with the lane).
  common::Crc32Hasher entered, left;
  for (std::size_t l = 1; l < LANES; ++l) {
    const std::size_t start = l * seg;
    std::uint32_t window_crc;
    if (start >= n) {
      window_crc = common::crc32_of(bytes.subspan(start - n, n));
    } else {
      entered.update(bytes.subspan(start - seg, seg));
      left.update(std::span(leaving).subspan(start - seg, seg));
      // old window W = L || K, with L its first `start` bytes (left) and K
      // the rest; the new window is K || E, E the bytes entered (entered).
      // crc(W || E) = Z^start(crc W) ^ crc E = Z^n(crc L) ^ crc(K || E).
      window_crc = common::crc_zero_shift(~crc_reg, start) ^ entered.crc() ^
                   common::crc_zero_shift(left.crc(), n);
    }
    reg[l] = ~window_crc;
  }

  constexpr std::size_t NONE = SIZE_MAX;
  std::array<std::size_t, LANES> first_match;
  first_match.fill(NONE);
  const std::uint32_t want_reg = ~crc;
  const std::uint8_t* const in = bytes.data();
  const std::uint8_t* const out = leaving.data();
  const auto step = [&](std::uint32_t r, std::size_t i) {
    return common::crc_reg_byte(r, in[i]) ^ leave_table[out[i]];
  };
  const auto note_matches = [&](std::size_t j) {
    for (std::size_t l = 0; l < LANES; ++l) {
      if (reg[l] == want_reg && first_match[l] == NONE) first_match[l] = l * seg + j;
    }
  };
  // Eight bytes of each lane at a time, read as words, bytes taken from the
  // low end: the stream's order on a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  std::size_t j = 0;
  for (; j + 8 <= seg; j += 8) {
    std::array<std::uint64_t, LANES> ins, outs;
    for (std::size_t l = 0; l < LANES; ++l) {
      std::memcpy(&ins[l], in + l * seg + j, 8);
      std::memcpy(&outs[l], out + l * seg + j, 8);
    }
    for (std::size_t k = 0; k < 8; ++k) {
      bool any = false;
      for (std::size_t l = 0; l < LANES; ++l) {
        reg[l] = (reg[l] >> 8) ^ common::crc_table[(reg[l] ^ ins[l]) & 0xFF] ^ leave_table[outs[l] & 0xFF];
        ins[l] >>= 8;
        outs[l] >>= 8;
        any |= reg[l] == want_reg;
      }
      if (any) [[unlikely]] note_matches(j + k);
    }
  }
  for (; j < seg; ++j) {
    bool any = false;
    for (std::size_t l = 0; l < LANES; ++l) {
      reg[l] = step(reg[l], l * seg + j);
      any |= reg[l] == want_reg;
    }
    if (any) [[unlikely]] note_matches(j);
  }
  std::size_t pushed = len;
  std::uint32_t end_reg = reg[LANES - 1];
  for (std::size_t i = LANES * seg; i < len && first_match[LANES - 1] == NONE; ++i) {
    end_reg = step(end_reg, i);
    if (end_reg == want_reg) first_match[LANES - 1] = i;
  }
  for (std::size_t l = 0; l < LANES; ++l) {
    if (first_match[l] != NONE) {
      pushed = first_match[l] + 1;
      end_reg = want_reg;
      break;
    }
  }
  advance_window(bytes.first(pushed));
  crc_reg = end_reg;
  return pushed;
}

void RollingCrc::copy_window_prefix(std::span<std::uint8_t> out) const {
  const auto [oldest, newest] = window_pieces();
  const std::size_t a = std::min(out.size(), oldest.size());
  std::copy_n(oldest.begin(), a, out.begin());
  std::copy_n(newest.begin(), out.size() - a, out.begin() + static_cast<std::ptrdiff_t>(a));
}

void RollingCrc::advance_window(std::span<const std::uint8_t> entered) {
  // Only the last n entered bytes stay; byte k of the stream from here goes
  // to ring[(pos + k) mod n].
  const std::uint64_t n = ring.size();
  const std::uint64_t kept = std::min<std::uint64_t>(n, entered.size());
  std::uint64_t at = (pos + (entered.size() - kept)) % n;
  std::span<const std::uint8_t> rest = entered.last(static_cast<std::size_t>(kept));
  while (!rest.empty()) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), n - at));
    std::copy_n(rest.begin(), piece, ring.begin() + static_cast<std::ptrdiff_t>(at));
    rest = rest.subspan(piece);
    at = (at + piece) % n;
  }
  pos = (pos + entered.size()) % n;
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
