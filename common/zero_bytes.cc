#include "common/zero_bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace common {

std::size_t trailing_zeros(std::span<const std::uint8_t> bytes) {
  // A chunk at a time from the end, compared with zeros by memcmp, which
  // the C library does a vector at a time; then the chunk that is not all
  // zeros, byte by byte from its end.
  static constexpr std::size_t CHUNK = 4096;
  static const std::array<std::uint8_t, CHUNK> ZEROS{};
  std::size_t end = bytes.size();
  while (end != 0) {
    const std::size_t n = std::min(CHUNK, end);
    if (std::memcmp(bytes.data() + end - n, ZEROS.data(), n) != 0) break;
    end -= n;
  }
  while (end != 0 && bytes[end - 1] == 0) --end;
  return bytes.size() - end;
}

}  // namespace common
