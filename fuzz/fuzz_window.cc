// The sliding window against a direct CRC-32 of the window: RollingCrc
// after every push, and WindowSlider with each kernel this processor runs,
// handed the stream in spans of varying length.
//
// Input: one byte for the window's length (1 to 256), one for the span
// length, then the stream.

#include <cstddef>
#include <cstdint>

#include "crc32/crc32.h"
#include "crc32/testing/slide_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t n = std::size_t{data[0]} + 1;
  const std::size_t span_len = std::size_t{data[1]} * 97 + 1;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  if (stream.size() < n) return 0;

  const std::uint32_t want = crc32::crc32_of(stream.last(n));  // the last window matches at least
  const auto expected = crc32::testing::oracle_offsets(stream, n, want);
  if (!expected || expected->empty() || expected->back() != stream.size() - n) __builtin_trap();
  for (const crc32::Kernel kernel : crc32::testing::kernels_here()) {
    if (crc32::testing::slid_offsets(stream, n, want, kernel, span_len) != expected) __builtin_trap();
  }
  return 0;
}
