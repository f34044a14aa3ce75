#pragma once

// The scan's inner loop: a window of fixed length slid over a stream a span
// at a time, every window with a wanted CRC-32 reported.
//
// Sliding one register is bound by the latency of its chain of steps, each
// waiting for the last. So a span is cut into lanes, consecutive segments
// slid side by side by registers of their own. The register a lane starts
// from is the window that ends where the lane begins; with E the bytes that
// entered and L the bytes that left over t steps, and n the window's length,
// the concatenation identity (crc32.h) gives
//
//   crc(window after t) = Z^t(crc(window before)) XOR crc(E) XOR Z^n(crc(L))
//
// so every lane's start costs one bulk CRC over its segment of both streams
// and two table lookups (Z^seg, Z^n), whatever the window's length. The
// kernels that slide the lanes are in internal/.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crc32/crc32.h"
#include "crc32/internal/slide_kernels.h"

namespace crc32 {

// How the lanes are slid: one register, a few lanes in portable code, or 64
// lanes with AVX-512 where the processor has it (built for x86-64 only).
enum class Kernel { Serial, Portable, Avx512 };

// "serial", "portable", "avx512"; and back, nothing for any other text.
[[nodiscard]] std::string_view kernel_name(Kernel kernel);
[[nodiscard]] std::optional<Kernel> kernel_named(std::string_view name);

// Whether this build has the kernel and this processor runs it.
[[nodiscard]] bool kernel_supported(Kernel kernel);

// Set to a kernel's name, forces that kernel on the whole program, so tests
// and benchmarks can take the path a processor without AVX-512 takes. A
// testing aid only: unset, it changes nothing.
inline constexpr const char* KERNEL_ENV = "REPAIR_SLIDE_KERNEL";

// The kernel KERNEL_ENV names when it is set, else the fastest this
// processor runs; the environment and the processor are asked once.
// Precondition: KERNEL_ENV, if set, names a kernel_supported one (a
// program checks it at start, and reports it as its own error).
[[nodiscard]] Kernel best_kernel();

class WindowSlider {
 public:
  WindowSlider(std::uint64_t window_len, Crc want, Kernel kernel = best_kernel());

  // Slides the window over enter, where leave[i] is the byte that leaves
  // when enter[i] enters (window_len places before it in the stream), from
  // a window whose CRC-32 is crc. Appends to matches, in rising order, each
  // i after whose entry the window has the wanted CRC. Returns the CRC-32 of
  // the window after the last byte. enter and leave are equally long, less
  // than 4 GiB. Linear in the span; allocates only when matches grow.
  Crc slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc,
            std::vector<std::uint32_t>& matches);

  [[nodiscard]] std::uint64_t window_len() const { return window_len_; }

 private:
  // Below this many bytes a lane, setting lanes up (two bulk CRCs of the
  // lane's bytes) costs about what sliding them in lanes saves. Spans that
  // short come only from a pipe that delivers little at a time, or from a
  // source's last bytes; a read block gives lanes of 16 KiB.
  static constexpr std::size_t MIN_LANE_LEN = 1024;

  std::uint32_t slide_serial(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave,
                             std::uint32_t reg, std::size_t base, std::vector<std::uint32_t>& matches) const;
  const ZeroExtendTable& extend_by_seg(std::uint64_t seg);

  std::uint64_t window_len_;
  std::uint32_t want_reg_;
  Kernel kernel_;
  std::size_t lanes_;
  internal::SlideTables tables_;
  ZeroExtendTable extend_by_window_;                                    // Z^n
  std::optional<std::pair<std::uint64_t, ZeroExtendTable>> last_seg_;  // Z^seg, the last seg used
  std::vector<std::uint32_t> regs_, starts_;
  std::vector<std::vector<std::uint32_t>> found_;
};

}  // namespace crc32
