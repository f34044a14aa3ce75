#pragma once

// The scan's inner loop: a window of fixed length slid over a stream a span
// at a time, every window whose CRC-32 is one of a set of wanted CRCs
// reported.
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
// kernels that slide the lanes are in internal/, which only this library's
// own sources include.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crc32/crc32.h"

namespace crc32 {

// How the lanes are slid: one register, a few lanes in portable code, or 64
// lanes with AVX-512 F where the processor has it, or with AVX-512 BW and
// GFNI's affine byte transforms where it has those (both built for x86-64
// only).
enum class Kernel { Serial, Portable, Avx512, Gfni };

// "serial", "portable", "avx512", "gfni"; and back, nothing for any other
// text.
[[nodiscard]] std::string_view kernel_name(Kernel kernel);
[[nodiscard]] std::optional<Kernel> kernel_named(std::string_view name);

// Whether this build has the kernel and this processor runs it. The
// processor is asked once.
[[nodiscard]] bool kernel_supported(Kernel kernel);

// The fastest kernel this processor runs: Gfni where it is supported, else
// Avx512 where that is, else Portable.
[[nodiscard]] Kernel fastest_kernel();

class WindowSlider {
 public:
  // The kernel is chosen here, once, and with it how a window is tested:
  // with one want, a compare; with up to 8 in the AVX-512 and GFNI kernels,
  // a compare with each (2 wants slid at 3.2 GB/s against 1.2 through the
  // bitmap, 8 at 1.8 against 1.3); with more, a bitmap of about 2^8 bits per
  // want (at most 1 MiB) that passes about one window in 2^8 to 2^9 that is
  // not wanted, then a lookup in the sorted wants. Preconditions:
  // kernel_supported(kernel), wants not empty; duplicates count once.
  // Builds the leave table and Z^n's, a few hundred field products, and
  // sorts the wants.
  WindowSlider(std::uint64_t window_len, std::span<const Crc> wants, Kernel kernel);
  // One want.
  WindowSlider(std::uint64_t window_len, Crc want, Kernel kernel);
  ~WindowSlider();
  WindowSlider(WindowSlider&&) noexcept;
  WindowSlider& operator=(WindowSlider&&) noexcept;

  // Slides the window over enter, where leave[i] is the byte that leaves
  // when enter[i] enters (window_len places before it in the stream), from
  // a window whose CRC-32 is crc. Appends to matches, in rising order, each
  // i after whose entry the window has a wanted CRC. Returns the CRC-32 of
  // the window after the last byte. enter and leave are equally long, less
  // than 4 GiB. Linear in the span; allocates only when matches grow. With
  // 10,000 wants a span took 1.7 to 2.5 times as long as with one on the
  // portable kernel, and 3.3 to 4.7 times on the AVX-512 kernel, whose
  // gather of a bitmap word per lane costs more than the step itself
  // (slide_bench, on a shared machine).
  Crc slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc,
            std::vector<std::uint32_t>& matches);
  // The same, and appends to match_crcs the CRC-32 of each window appended
  // to matches, which says which wants it matched.
  Crc slide(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc,
            std::vector<std::uint32_t>& matches, std::vector<Crc>& match_crcs);

  // Gives back the memory the last slides' matches took, when they were
  // many: for sliders kept side by side, each of which may meet a burst.
  void trim();

  // Whether crc is one of the wants: for the first window, which no slide
  // reports. O(log n) in the wants.
  [[nodiscard]] bool wanted(Crc crc) const;

  [[nodiscard]] std::uint64_t window_len() const { return window_len_; }

 private:
  // The kernel, its tables and its lanes' registers (slide.cc).
  struct State;

  // Slides as slide does, leaving the span's matches in the state.
  Crc slide_hits(std::span<const std::uint8_t> enter, std::span<const std::uint8_t> leave, Crc crc);

  std::uint64_t window_len_;
  std::unique_ptr<State> state_;
};

}  // namespace crc32
