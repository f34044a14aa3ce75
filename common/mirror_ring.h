#pragma once

// A ring of bytes mapped twice, the second mapping right after the first,
// so that the run of up to size() bytes from any position of the ring is
// one span: the window's bytes of any length up to the ring's, and a block
// read in where the ring wraps, need no second piece and no copy.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/expected.h"
#include "common/io_error.h"

namespace common {

class MirrorRing {
 public:
  // A ring of at least min_size bytes (whole pages), zero-filled by the
  // kernel as it is first touched. OutOfMemory when the mappings cannot be
  // had.
  [[nodiscard]] static Expected<MirrorRing, IoError> make(std::size_t min_size);

  MirrorRing(MirrorRing&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MirrorRing& operator=(MirrorRing&& other) noexcept;
  MirrorRing(const MirrorRing&) = delete;
  MirrorRing& operator=(const MirrorRing&) = delete;
  ~MirrorRing();

  // The len bytes (at most size()) from position at of an endless stream
  // kept in the ring, the ring holding the last size() of them.
  [[nodiscard]] std::span<std::uint8_t> at(std::uint64_t at, std::size_t len) const {
    return {base_ + at % size_, len};
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The same bytes through the first mapping only: one span, or two where
  // they wrap. Every page is resident once per mapping that touched it, so
  // a ring whose long runs are read this way, and whose writes stop at its
  // end (room), holds its memory once, not twice.
  [[nodiscard]] std::array<std::span<std::uint8_t>, 2> pieces(std::uint64_t at, std::size_t len) const {
    const std::size_t from = static_cast<std::size_t>(at % size_);
    const std::size_t first = std::min(len, size_ - from);
    return {std::span(base_ + from, first), std::span(base_, len - first)};
  }
  // The bytes from at up to the ring's end, where a run stops within the
  // first mapping.
  [[nodiscard]] std::size_t room(std::uint64_t at) const {
    return size_ - static_cast<std::size_t>(at % size_);
  }

 private:
  MirrorRing(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}

  std::uint8_t* base_;
  std::size_t size_;
};

}  // namespace common
