#pragma once

// Where the slides keep the bytes of the windows held in memory and the
// block after them: every span they ask for is one span of it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "common/check.h"
#include "common/expected.h"
#include "common/io_error.h"
#include "common/mirror_ring.h"

namespace gapseek {

// The last `window` bytes before a position and a block after it. Up to
// `linear_max` bytes of window, one buffer holds both, and before each block
// the window's bytes are moved to its front (a copy of at most a block for
// a block): memory holds the window and the block once. A longer window is
// kept in a ring mapped twice (common::MirrorRing), which spares the copy;
// its blocks stop at the ring's end, so that its second mapping is only read
// through, for bytes leaving a slice, and its memory too is held about once.
class WindowRing {
 public:
  [[nodiscard]] static common::Expected<WindowRing, common::IoError> make(std::uint64_t window,
                                                                          std::size_t block,
                                                                          std::uint64_t linear_max) {
    if (window > SIZE_MAX - block) return common::out_of_memory();
    const auto size = static_cast<std::size_t>(window) + block;
    WindowRing ring(static_cast<std::size_t>(window), block);
    if (window <= linear_max) {
      ring.linear_.reset(new (std::nothrow) std::uint8_t[size]);
      if (!ring.linear_) return common::out_of_memory();
      ring.capacity_ = size;
      return ring;
    }
    auto mirror = common::MirrorRing::make(size);
    if (!mirror) return std::move(mirror.error());
    ring.capacity_ = mirror->size();
    ring.mirror_.emplace(std::move(*mirror));
    return ring;
  }

  // Makes room for a block read at position, the window before it kept: a
  // position after the bytes held, or a jump ahead.
  void make_room(std::uint64_t position) {
    if (!linear_) return;
    if (position + block_ <= base_ + capacity_ && position >= base_) return;
    const std::uint64_t from = position - std::min<std::uint64_t>(window_, position);
    const std::uint64_t held_end = base_ + capacity_;
    if (from >= base_ && from < held_end) {
      // The bytes [from, position) held are kept (those a jump passed are
      // written by the caller).
      const auto keep = static_cast<std::size_t>(std::min(position, held_end) - from);
      std::memmove(linear_.get(), linear_.get() + (from - base_), keep);
    }
    base_ = from;
  }

  // At most n bytes can be read in at position, where the block goes.
  [[nodiscard]] std::size_t room(std::uint64_t position) const {
    if (linear_) return static_cast<std::size_t>(base_ + capacity_ - position);
    return mirror_->room(position);
  }

  // The len bytes from position at (held), as one span.
  [[nodiscard]] std::span<std::uint8_t> at(std::uint64_t at, std::size_t len) const {
    if (linear_) {
      common::check(at >= base_ && at + len <= base_ + capacity_, "the bytes asked for are held");
      return {linear_.get() + (at - base_), len};
    }
    return mirror_->at(at, len);
  }

  // The same bytes in one or two pieces, as held once: for long runs.
  [[nodiscard]] std::array<std::span<std::uint8_t>, 2> pieces(std::uint64_t at, std::size_t len) const {
    if (linear_) {
      const auto all = this->at(at, len);
      return {all, all.subspan(len)};  // empty, but pointing into the buffer, as a memset may be handed
    }
    return mirror_->pieces(at, len);
  }

 private:
  WindowRing(std::size_t window, std::size_t block) : window_(window), block_(block) {}

  std::size_t window_, block_;
  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> linear_;  // set: one buffer, its first byte at base_
  std::uint64_t base_ = 0;
  std::optional<common::MirrorRing> mirror_;
};

}  // namespace gapseek
