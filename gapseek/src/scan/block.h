#pragma once

// The scan's views of the source's bytes: a block entering the window, and
// a matching window. Both point into the ring of the slides that made them
// (slides.h): they stay valid while the sink they are handed to runs, and
// no longer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/keyed_hash.h"

namespace gapseek {

// A block of the scan: the bytes entering the window and, beside them, the
// bytes leaving it, window_len places earlier in the source.
struct Block {
  std::span<const std::uint8_t> enter;
  std::span<const std::uint8_t> leave;
  std::uint64_t base = 0;  // position in the source of enter[0]
};

// What the scan saw of a window it does not hold, for the window's bytes
// read again to be checked against: a CRC-32 would pass four bytes changed
// to keep it. Either every byte was one value, or the bytes of consecutive
// ranges of the source, which cover the window and may run past it on
// either side, had these keyed digests (common/keyed_hash.h). One record
// may serve many windows, each inside what it covers.
struct SeenBytes {
  struct Range {
    std::uint64_t start, end;
    common::KeyedDigest digest;
  };
  std::optional<std::uint8_t> constant;
  std::vector<Range> ranges;  // rising, each starting where the one before ends
};

// A matching window's bytes: in memory, in up to three pieces in order, or
// still in the source, to be read again from there.
struct WindowBytes {
  std::array<std::span<const std::uint8_t>, 3> pieces{};
  bool in_source = false;  // set: the bytes are the source's [source_offset, + len)
  std::uint64_t source_offset = 0;
  std::uint64_t len = 0;
  // In the source: what the scan saw of them, if the scan saw them.
  std::shared_ptr<const SeenBytes> seen = nullptr;
};

// The record of a window that held len bytes all of one value: zeros of a
// hole, or a run of one repeated byte. Made once for each value.
[[nodiscard]] inline std::shared_ptr<const SeenBytes> seen_constant(std::uint8_t value) {
  static const auto all = [] {
    std::array<std::shared_ptr<const SeenBytes>, 256> all;
    for (unsigned v = 0; v < 256; ++v)
      all[v] = std::make_shared<const SeenBytes>(SeenBytes{static_cast<std::uint8_t>(v), {}});
    return all;
  }();
  return all[value];
}

}  // namespace gapseek
