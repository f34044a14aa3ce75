// The sources of the scan's blocks: one buffer for short windows, two read
// positions for long windows in seekable sources, a ring for long windows in
// pipes.

#include "gapseek/src/window_source.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/check.h"
#include "gapseek/src/read_twice_check.h"
#include "gapseek/src/report.h"

namespace gapseek {
namespace {

// A regular source shorter than the window ends the same way reading it
// would, before any window's worth of memory is taken.
bool known_too_short(const common::SourceReader& reader, std::uint64_t window_len) {
  const auto length = reader.regular_length();
  return length && *length < window_len;
}

// Bytes that need no zero-filling: each is written by a read before use.
std::unique_ptr<std::uint8_t[]> allocate(std::uint64_t n) {
  if (n > SIZE_MAX) throw std::bad_alloc();
  return std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(n));
}

// How much of a block to read at next, to stop at the range's end, if any.
std::size_t block_at(std::uint64_t next, std::optional<std::uint64_t> end, std::size_t block_len) {
  if (!end) return block_len;
  return next >= *end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(block_len, *end - next));
}

// A window no longer than a block: one buffer holds the window and the
// block after it, so the bytes leaving are the block's length earlier in
// the same buffer, and every window is in memory. Reads in order, or at
// offsets when given a range.
class ContiguousSource : public WindowSource {
 public:
  // window_len: at most ScanTuning::contiguous_window_max, a size_t.
  ContiguousSource(common::SourceReader& reader, std::size_t window_len, std::size_t block_len,
                   std::optional<SourceRange> range)
      : reader_(reader),
        window_len_(window_len),
        block_len_(std::max(block_len, window_len)),
        range_(range),
        next_(range ? range->begin : window_len) {}

  common::Expected<crc32::Crc, common::IoError> start() override {
    if (known_too_short(reader_, window_len_)) return common::unexpected_eof();
    try {
      // Added in 64 bits: on a 32-bit system the sum may not fit a size_t.
      buffer_ = allocate(std::uint64_t{window_len_} + block_len_);
    } catch (const std::bad_alloc&) {
      return common::out_of_memory();
    }
    const std::span<std::uint8_t> first(buffer_.get(), window_len_);
    if (auto error = range_ ? reader_.read_exact_at(first, next_ - window_len_) : reader_.read_exact(first)) {
      return std::move(*error);
    }
    return crc32::Crc{crc32::crc32_of(first)};
  }

  WindowBytes first_window() const override {
    return {{std::span<const std::uint8_t>(buffer_.get(), window_len_)}};
  }

  common::Expected<Block, common::IoError> next() override {
    // The last window_len bytes stay, as the bytes that will leave.
    std::memmove(buffer_.get(), buffer_.get() + got_, window_len_);
    got_ = 0;
    const std::span<std::uint8_t> out(buffer_.get() + window_len_,
                                      block_at(next_, range_ ? range_->end : std::nullopt, block_len_));
    const auto got = range_ ? reader_.read_at(out, next_) : reader_.read(out);
    if (!got) return got.error();
    got_ = *got;
    base_ = next_;
    next_ += got_;
    return Block{{buffer_.get() + window_len_, got_}, {buffer_.get(), got_}, base_};
  }

  WindowBytes window_at(std::size_t i) const override {
    return {{std::span<const std::uint8_t>(buffer_.get() + i + 1, window_len_)}};
  }

  common::KeyedDigest window_digest() const override {
    return common::keyed_digest({buffer_.get() + got_, window_len_});
  }

  bool cross_hole(std::uint64_t to) override {
    if (range_ ? reader_.failure_waits() : !reader_.skip_to(to)) return false;
    std::memset(buffer_.get(), 0, window_len_);  // the window: zeros
    got_ = 0;
    next_ = to;
    return true;
  }

 private:
  common::SourceReader& reader_;
  std::size_t window_len_;
  std::size_t block_len_;
  std::optional<SourceRange> range_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t got_ = 0;     // the last block's length
  std::uint64_t base_ = 0;  // position of the last block
  std::uint64_t next_;      // position of the next block
};

// A long window in a regular file or a block device, or any window scanned
// by one of several threads: no window in memory.
// The bytes leaving are read from a second position one window behind, and
// a matching window is read again when it is checked.
class TwoPositionSource : public WindowSource {
 public:
  TwoPositionSource(common::SourceReader& reader, std::uint64_t window_len, std::size_t block_len,
                    SourceRange range)
      : reader_(reader),
        window_len_(window_len),
        range_(range),
        enter_(block_len),
        leave_(block_len),
        check_(range.begin, range.end, window_len, block_len) {}

  // The first window's holes are not read, as the scan's jumps read none
  // (HoleCrossing): their zeros cost a step of the CRC-32 and of the check
  // each, so time follows the window's data, not its length.
  common::Expected<crc32::Crc, common::IoError> start() override {
    if (known_too_short(reader_, window_len_)) return common::unexpected_eof();
    crc32::Crc window{0};
    const std::uint64_t end = range_.begin;
    for (std::uint64_t at = end - window_len_; at < end;) {
      // Where holes cannot be told of, all of it is data. A file that ends
      // before end has no hole there: reading it fails as it would.
      const auto asked = reader_.next_extent(at, end);
      const common::Extent extent = asked ? *asked : common::Extent{at, end};
      if (extent.data_begin == extent.data_end) {
        const auto length = reader_.length();
        if (length && *length < end) return common::unexpected_eof();
      }
      if (extent.data_begin > at) {
        window = crc32::extend_by_zeros(window, extent.data_begin - at);
        check_.entered_zeros(extent.data_begin - at);
        at = extent.data_begin;
      }
      const std::uint64_t stop = extent.data_end;
      while (at < stop) {
        const auto out = std::span(enter_).first(block_at(at, stop, enter_.size()));
        if (auto error = reader_.read_exact_at(out, at)) return std::move(*error);
        window = crc32::extend(window, out);
        check_.entered(out);
        at += out.size();
      }
    }
    next_ = range_.begin;
    return window;
  }

  common::KeyedDigest window_digest() const override { return check_.window_digest(window_len_); }

  WindowBytes first_window() const override {
    const std::uint64_t start = range_.begin - window_len_;
    return {{}, true, start, window_len_, check_.seen_from(start)};
  }

  common::Expected<Block, common::IoError> next() override {
    const auto read =
        reader_.read_at(std::span(enter_).first(block_at(next_, range_.end, enter_.size())), next_);
    if (!read) return read.error();
    const std::size_t got = *read;
    if (got != 0) {
      const auto leave = std::span(leave_).first(got);
      if (auto error = reader_.read_exact_at(leave, next_ - window_len_)) return std::move(*error);
      check_.entered(std::span(enter_).first(got));
      // A block shorter than asked for is the last: the scan ends with it
      // (on a failure, with nothing left to check).
      const bool last = got < enter_.size() && !reader_.failure_waits();
      if (last) check_.close();
      if (auto error = check_.left(leave, next_ - window_len_, last ? &reader_ : nullptr)) {
        return std::move(*error);
      }
    }
    base_ = next_;
    next_ += got;
    return Block{std::span(enter_).first(got), std::span(leave_).first(got), base_};
  }

  WindowBytes window_at(std::size_t i) const override {
    const std::uint64_t start = base_ + i + 1 - window_len_;
    return {{}, true, start, window_len_, check_.seen_from(start)};
  }

  bool cross_hole(std::uint64_t to) override {
    if (reader_.failure_waits()) return false;
    next_ = to;
    check_.restart_in_hole(to - window_len_, window_len_);
    return true;
  }

 private:
  common::SourceReader& reader_;
  std::uint64_t window_len_;
  SourceRange range_;
  std::vector<std::uint8_t> enter_, leave_;
  ReadTwiceCheck check_;
  std::uint64_t base_ = 0;  // position of enter_[0]
  std::uint64_t next_ = 0;  // where the next block starts
};

// A window longer than a block, read once in order: the window is kept in a
// ring, and each block is read beside it, then copied in over the bytes
// that left. For a pipe or a character device at any length, for a seekable
// source up to RING_WINDOW_MAX.
class RingSource : public WindowSource {
 public:
  RingSource(common::SourceReader& reader, std::uint64_t window_len, std::size_t block_len)
      : reader_(reader), asked_len_(window_len), block_(block_len) {}
  ~RingSource() override {
    if (ring_ != MAP_FAILED) ::munmap(ring_, window_len_);
  }
  RingSource(const RingSource&) = delete;
  RingSource& operator=(const RingSource&) = delete;

  common::Expected<crc32::Crc, common::IoError> start() override {
    // A window past the address space (4 GiB from a pipe, on a 32-bit
    // system) is memory that cannot be had, not a length to cut down.
    if (asked_len_ > SIZE_MAX) return common::out_of_memory();
    window_len_ = static_cast<std::size_t>(asked_len_);
    // Mapped rather than allocated: pages the kernel zeroes on first touch,
    // in 2 MiB pages where it can, not faulted in and cleared 4 KiB at a
    // time by the process (seconds for a window of gigabytes).
    void* ring = ::mmap(nullptr, window_len_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (ring == MAP_FAILED) return common::out_of_memory();
    ring_ = static_cast<std::uint8_t*>(ring);
    ::madvise(ring_, window_len_, MADV_HUGEPAGE);
    if (auto error = reader_.read_exact({ring_, window_len_})) return std::move(*error);
    return crc32::Crc{crc32::crc32_of({ring_, window_len_})};
  }

  WindowBytes first_window() const override { return {{std::span<const std::uint8_t>(ring_, window_len_)}}; }

  common::Expected<Block, common::IoError> next() override {
    std::copy_n(block_.begin(), got_, ring_ + pos_);
    pos_ = (pos_ + got_) % window_len_;
    base_ += got_;
    got_ = 0;
    // Never past the ring's end, so the bytes leaving are one piece.
    const std::size_t want = std::min(block_.size(), window_len_ - pos_);
    const auto read = reader_.read(std::span(block_).first(want));
    if (!read) return read.error();
    got_ = *read;
    return Block{std::span(block_).first(got_), {ring_ + pos_, got_}, base_ + window_len_};
  }

  bool cross_hole(std::uint64_t to) override {
    if (!reader_.skip_to(to)) return false;
    std::memset(ring_, 0, window_len_);
    got_ = 0;
    pos_ = 0;
    base_ = to - window_len_;
    return true;
  }

  common::KeyedDigest window_digest() const override {
    common::KeyedHasher h;
    const WindowBytes window =
        got_ == 0 ? WindowBytes{{std::span<const std::uint8_t>(ring_ + pos_, window_len_ - pos_),
                                 std::span<const std::uint8_t>(ring_, pos_)}}
                  : window_at(got_ - 1);
    for (const auto piece : window.pieces) h.update(piece);
    return h.digest();
  }

  WindowBytes window_at(std::size_t i) const override {
    // ring_[pos_] is the oldest byte; the window after enter[i] is the ring
    // from pos_ + i + 1 on, round to pos_, then the block up to i.
    return {{std::span<const std::uint8_t>(ring_ + pos_ + i + 1, window_len_ - pos_ - i - 1),
             std::span<const std::uint8_t>(ring_, pos_), std::span<const std::uint8_t>(block_).first(i + 1)}};
  }

 private:
  common::SourceReader& reader_;
  std::uint64_t asked_len_;
  std::size_t window_len_ = 0;  // asked_len_, once start() has found it fits
  std::uint8_t* ring_ = static_cast<std::uint8_t*>(MAP_FAILED);
  std::vector<std::uint8_t> block_;
  std::size_t got_ = 0;
  std::size_t pos_ = 0;     // ring index of the oldest byte
  std::uint64_t base_ = 0;  // position in the source of the oldest byte
};

}  // namespace

std::unique_ptr<WindowSource> sequential_source(common::SourceReader& reader, bool seekable,
                                                std::uint64_t window_len, const ScanTuning& tuning) {
  const std::size_t block = tuning.block_len;
  if (window_len <= tuning.contiguous_window_max) {
    return std::make_unique<ContiguousSource>(reader, static_cast<std::size_t>(window_len), block,
                                              std::nullopt);
  }
  if (window_len > tuning.ring_window_max && seekable) {
    return std::make_unique<TwoPositionSource>(reader, window_len, block, SourceRange{window_len});
  }
  return std::make_unique<RingSource>(reader, window_len, block);
}

std::unique_ptr<WindowSource> ranged_source(common::SourceReader& reader, std::uint64_t window_len,
                                            SourceRange range, const ScanTuning& tuning) {
  if (window_len <= tuning.contiguous_window_max) {
    return std::make_unique<ContiguousSource>(reader, static_cast<std::size_t>(window_len), tuning.block_len,
                                              range);
  }
  return std::make_unique<TwoPositionSource>(reader, window_len, tuning.block_len, range);
}

}  // namespace gapseek
