#pragma once

// The scan's inner loop: a window of fixed length slid over a stream a span
// at a time, every window with a wanted CRC-32 reported.
//
// Sliding one register is bound by the latency of its chain of steps, each
// waiting for the last. So a span is cut into lanes, consecutive segments
// slid side by side by registers of their own. The register a lane starts
// from is the window that ends where the lane begins; with E the bytes that
// entered and L the bytes that left over t steps, and n the window's length,
// the concatenation identity (common/crc32.h) gives
//
//   crc(window after t) = Z^t(crc(window before)) XOR crc(E) XOR Z^n(crc(L))
//
// so every lane's start costs one bulk CRC over its segment of both streams
// and two table lookups (Z^seg, Z^n), whatever the window's length.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crc32.h"

namespace crc32_lanes {

// How the lanes are slid: one register, a few lanes in portable code, or 64
// lanes with AVX-512 where the processor has it.
enum class Kernel { Serial, Portable, Avx512 };

[[nodiscard]] bool kernel_supported(Kernel kernel);
// The fastest kernel this processor runs.
[[nodiscard]] Kernel best_kernel();

// One step: byte `in` enters, byte `out` leaves. reg is NOT crc(window).
[[nodiscard]] inline std::uint32_t slide_step(std::uint32_t reg, std::uint8_t in, std::uint8_t out,
                                              const std::array<std::uint32_t, 256>& leave_table) {
  return common::crc_reg_byte(reg, in) ^ leave_table[out];
}

// The tables a step reads. crc_table is linear and leave_table affine in
// their index, so each also splits into two 16-entry tables, one per nibble,
// which a vector permute looks up in a register.
struct SlideTables {
  explicit SlideTables(std::uint64_t window_len);

  std::array<std::uint32_t, 256> leave;  // Z^n(crc(b)) for each byte value b
  // crc_table[i] = enter_lo[i & 15] ^ enter_hi[i >> 4] ^ leave[0], and
  // leave[o] = leave_lo[o & 15] ^ leave_hi[o >> 4] ^ leave[0]: the constant
  // leave[0] is folded into enter_lo, so a step XORs four entries.
  alignas(64) std::array<std::uint32_t, 16> enter_lo;
  alignas(64) std::array<std::uint32_t, 16> enter_hi;
  alignas(64) std::array<std::uint32_t, 16> leave_lo;
  alignas(64) std::array<std::uint32_t, 16> leave_hi;
};

// What a lane kernel is handed: `lanes` registers, lane l sliding over
// enter and leave at [l * seg, (l + 1) * seg).
struct LaneRun {
  const std::uint8_t* enter;
  const std::uint8_t* leave;
  std::size_t seg;      // a multiple of LANE_BLOCK
  std::uint32_t* regs;  // in: each lane's start register; out: its end register
  std::uint32_t want_reg;
  const SlideTables* tables;
  std::vector<std::uint32_t>* found;  // per lane: run-relative indices of matches, rising
};

// Four registers in flight saturate a core without vector lookups: measured
// over 1 MiB spans, 2 lanes 0.43 GB/s, 3 0.98, 4 1.0, 6 0.95, 8 0.62, 16 0.48
// (one register: 0.4).
inline constexpr std::size_t PORTABLE_LANES = 4;
inline constexpr std::size_t AVX512_LANES = 64;
// Lane lengths are multiples of this: the vector kernel moves 64 bytes of
// each lane into registers at a time.
inline constexpr std::size_t LANE_BLOCK = 64;

void slide_lanes_portable(const LaneRun& run);
void slide_lanes_avx512(const LaneRun& run);  // only where kernel_supported(Avx512)

class WindowSlider {
 public:
  WindowSlider(std::uint64_t window_len, std::uint32_t want_crc, Kernel kernel = best_kernel());

  // Slides the window over enter, where leave[i] is the byte that leaves
  // when enter[i] enters (window_len places before it in the stream), from
  // a window whose CRC-32 is crc. Appends to matches, in rising order, each
  // i after whose entry the window has the wanted CRC. Returns the CRC-32 of
  // the window after the last byte. enter and leave are equally long, less
  // than 4 GiB.
  std::uint32_t slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                      std::uint32_t crc, std::vector<std::uint32_t>& matches);

  [[nodiscard]] std::uint64_t window_len() const { return window_len_; }

 private:
  // Below this many bytes a lane, setting lanes up (two bulk CRCs of the
  // lane's bytes) costs about what sliding them in lanes saves. Spans that
  // short come only from a pipe that delivers little at a time, or from a
  // source's last bytes; a read block gives lanes of 16 KiB.
  static constexpr std::size_t MIN_LANE_LEN = 1024;

  std::uint32_t slide_serial(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                             std::uint32_t reg, std::size_t base, std::vector<std::uint32_t>& matches) const;
  const common::ZeroShiftTable& shift_by(std::uint64_t seg);

  std::uint64_t window_len_;
  std::uint32_t want_reg_;
  Kernel kernel_;
  std::size_t lanes_;
  SlideTables tables_;
  common::ZeroShiftTable shift_window_;                                        // Z^n
  std::optional<std::pair<std::uint64_t, common::ZeroShiftTable>> shift_seg_;  // Z^seg, last seg used
  std::vector<std::uint32_t> regs_, starts_;
  std::vector<std::vector<std::uint32_t>> found_;
};

}  // namespace crc32_lanes
