#pragma once

// What WindowSlider (slide.h) hands its kernels, and the kernels themselves.
// Only this library's own files include this: slide.cc, which picks a kernel
// once per slider, the kernels, and the tests that check their tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crc32/crc32.h"
#include "crc32/internal/want_set.h"

namespace crc32::internal {

// One step on a plain register: byte `in` enters, byte `out` leaves (the
// leave rule, roll.h).
[[nodiscard]] inline std::uint32_t slide_step(std::uint32_t reg, std::uint8_t in, std::uint8_t out,
                                              const std::array<std::uint32_t, 256>& leave_table) {
  return crc_reg_byte(reg, in) ^ leave_table[out];
}

// The tables a step reads. crc_table is linear and the leave table affine in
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

  // The register of n zero bytes. A step where a zero byte enters as a zero
  // byte leaves does not change it, and it is the only register so: the
  // step is r -> Z(r) ^ leave[0], and Z + I is invertible (x + 1 does not
  // divide the polynomial). So the step carries r ^ zero_window by a map
  // with no constant: crc_table[in] and leave[out] ^ leave[0] are all it
  // adds, both linear in their byte.
  std::uint32_t zero_window;
  // Those two, a byte of the result at a time, as the 8 x 8 bit matrices of
  // GFNI's affine instruction: enter_bytes[k] takes b to byte k of
  // crc_table[b], leave_bytes[k] to byte k of leave[b] ^ leave[0]. Bit i of
  // a result is the parity of b AND byte 7 - i of its matrix.
  std::array<std::uint64_t, 4> enter_bytes;
  std::array<std::uint64_t, 4> leave_bytes;
};

// A match: the run-relative index of the byte after whose entry the window
// has a wanted register, and that register.
struct Hit {
  std::uint32_t index;
  std::uint32_t reg;
};

// One wanted register, tested as a WantSet::Filter is, for the code shared
// by both; what passes it needs no lookup.
struct OneWant {
  static constexpr bool EXACT = true;
  std::uint32_t reg;
  [[nodiscard]] bool may_contain(std::uint32_t r) const { return r == reg; }
};

// What a lane kernel is handed: `lanes` registers, lane l sliding over
// enter and leave at [l * seg, (l + 1) * seg).
struct LaneRun {
  const std::uint8_t* enter;
  const std::uint8_t* leave;
  std::size_t seg;      // a multiple of LANE_BLOCK
  std::uint32_t* regs;  // in: each lane's start register; out: its end register
  const WantSet* wants;
  const SlideTables* tables;
  std::vector<Hit>* found;  // per lane: its matches, rising
};

// Four registers in flight saturate a core without vector lookups: measured
// over 1 MiB spans, 2 lanes 0.43 GB/s, 3 0.98, 4 1.0, 6 0.95, 8 0.62, 16 0.48
// (one register: 0.4).
inline constexpr std::size_t PORTABLE_LANES = 4;
inline constexpr std::size_t AVX512_LANES = 64;
// Lane lengths are multiples of this: the vector kernel moves 64 bytes of
// each lane into registers at a time.
inline constexpr std::size_t LANE_BLOCK = 64;

// A lane kernel: slides every lane of run over its segment. Each kernel
// comes in two, chosen once per slider: _one compares with the one wanted
// register, _many tests the WantSet's bitmap and then the set; the vector
// kernel has a third, _few, which compares with each of a few.
using LaneKernel = void (*)(const LaneRun& run);

// internal/slide_portable.cc
void slide_lanes_portable_one(const LaneRun& run);
void slide_lanes_portable_many(const LaneRun& run);
// internal/slide_avx512.cc; only where kernel_supported(Kernel::Avx512)
void slide_lanes_avx512_one(const LaneRun& run);
void slide_lanes_avx512_few(const LaneRun& run);
void slide_lanes_avx512_many(const LaneRun& run);
// internal/slide_gfni.cc; only where kernel_supported(Kernel::Gfni). With
// many wants the Gfni kernel runs slide_lanes_avx512_many (slide.cc).
void slide_lanes_gfni_one(const LaneRun& run);
void slide_lanes_gfni_few(const LaneRun& run);

}  // namespace crc32::internal
