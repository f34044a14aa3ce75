#pragma once

// The scan's views of the source's bytes: a block entering the window, and
// a matching window. Both point into buffers their window source owns
// (window_source.h): they stay valid until that source's next call to
// next() or cross_hole(), or its end, and no longer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace gapseek {

// A block of the scan: the bytes entering the window and, beside them, the
// bytes leaving it, window_len places earlier in the source.
struct Block {
  std::span<const std::uint8_t> enter;
  std::span<const std::uint8_t> leave;
  std::uint64_t base = 0;  // position in the source of enter[0]
};

// A matching window's bytes: in memory, in up to three pieces in order, or
// still in the source, to be read again from there.
struct WindowBytes {
  std::array<std::span<const std::uint8_t>, 3> pieces{};
  bool in_source = false;  // set: the bytes are the source's [source_offset, + len)
  std::uint64_t source_offset = 0;
  std::uint64_t len = 0;
};

}  // namespace gapseek
