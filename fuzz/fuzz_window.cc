// The sliding window against a direct CRC-32 of the window: RollingCrc
// after every push, and WindowSlider with each kernel this processor runs,
// handed the stream in spans of varying length.
//
// Input: one byte for the window's length (1 to 256), one for the span
// length, then the stream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crc32.h"
#include "crc32_lanes.h"
#include "crc32_roll.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t n = std::size_t{data[0]} + 1;
  const std::size_t span_len = std::size_t{data[1]} * 97 + 1;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  if (stream.size() < n) return 0;

  crc32_roll::RollingCrc roll(
      std::vector<std::uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)));
  std::vector<std::uint64_t> expected;
  const std::uint32_t want = common::crc32_of(stream.last(n));  // the last window matches at least
  if (roll.crc() == want) expected.push_back(0);
  for (std::size_t i = n; i < stream.size(); ++i) {
    const std::uint32_t crc = roll.push(stream[i]);
    if (crc != common::crc32_of(stream.subspan(i + 1 - n, n))) __builtin_trap();
    if (crc == want) expected.push_back(i + 1 - n);
  }

  for (const auto kernel :
       {crc32_lanes::Kernel::Serial, crc32_lanes::Kernel::Portable, crc32_lanes::Kernel::Avx512}) {
    if (!crc32_lanes::kernel_supported(kernel)) continue;
    crc32_lanes::WindowSlider slider(n, want, kernel);
    std::uint32_t crc = common::crc32_of(stream.first(n));
    std::vector<std::uint64_t> got;
    if (crc == want) got.push_back(0);
    std::vector<std::uint32_t> matches;
    for (std::size_t at = n; at < stream.size(); at += span_len) {
      const std::size_t len = std::min(span_len, stream.size() - at);
      matches.clear();
      crc = slider.slide(stream.subspan(at, len), stream.subspan(at - n, len), crc, matches);
      for (const std::uint32_t m : matches) got.push_back(at + m + 1 - n);
    }
    if (got != expected || crc != want) __builtin_trap();
  }
  return 0;
}
