// The sources of the scan's blocks: one buffer for short windows, two read
// positions for long windows in seekable sources, a ring for long windows in
// pipes.

#include "gapseek/src/window_source.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "common/check.h"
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

// Checks that every byte read a second time, as it leaves the window, is
// the byte that entered it: else the rolling CRC-32 would be wrong from there
// on and later matches missed without a word. The bytes entering are logged
// as keyed digests of pieces (common/keyed_hash.h: a CRC-32 would pass a
// change made to keep it), and each piece is compared as it leaves. Pieces
// are cut at fixed places, whatever the reads: every piece_len bytes from
// the first window's start (where reads of bytes leaving start and end), at
// the first window's end, and, for a part of the source that ends, at its
// last window's start and every piece_len from there and at its end. So
// each read of bytes leaving ends where a piece does but the last, whose
// piece is then read once more to complete it; and one thread's last window
// is cut as the next thread's first, which lets the two be compared as the
// threads join. Costs a keyed hash of each byte twice (the bytes leaving,
// the bytes entering), against a read from the file system twice.
class ReadTwiceCheck {
 public:
  // The part of the source [begin, end) whose bytes enter a window of
  // window_len bytes: end - begin at least window_len.
  ReadTwiceCheck(std::uint64_t begin, std::optional<std::uint64_t> end, std::uint64_t window_len,
                 std::size_t piece_len)
      : origin_(begin - window_len),
        begin_(begin),
        end_(end),
        last_window_(end ? std::optional(*end - window_len) : std::nullopt),
        piece_len_(piece_len),
        zero_piece_(zero_digest(piece_len)),
        in_at_(origin_),
        piece_start_(origin_) {}

  // Bytes entering, right after the last bytes that entered.
  void entered(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::uint64_t cut = next_cut(in_at_);
      const auto part =
          bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), cut - in_at_)));
      entering_.update(part);
      in_at_ += part.size();
      bytes = bytes.subspan(part.size());
      if (in_at_ == cut) end_piece();
    }
  }

  // n zero bytes entering, as from a hole, not read: constant time for
  // each whole piece of them.
  void entered_zeros(std::uint64_t n) {
    while (n != 0) {
      const std::uint64_t cut = next_cut(in_at_);
      const std::uint64_t part = std::min(n, cut - in_at_);
      if (piece_start_ == in_at_ && part == piece_len_) {
        pieces_.push_back({in_at_, cut, zero_piece_});
        in_at_ = piece_start_ = cut;
      } else {
        entering_.update_zeros(part);
        in_at_ += part;
        if (in_at_ == cut) end_piece();
      }
      n -= part;
    }
  }

  // The last bytes have entered: the piece they end inside ends there.
  void close() {
    if (piece_start_ != in_at_) end_piece();
  }

  // The scan jumped: what entered before is not read again, and the window
  // of len bytes from at, a hole, is what leaves next, cut from there on.
  void restart_in_hole(std::uint64_t at, std::uint64_t len) {
    pieces_.clear();
    leaving_.reset();
    in_piece_ = false;
    entering_.reset();
    origin_ = in_at_ = piece_start_ = at;
    entered_zeros(len);
  }

  // bytes leaving at position at, right after the last bytes that left.
  // tail: when set, these are the last bytes to leave, and a piece they end
  // inside is completed from it.
  [[nodiscard]] std::optional<common::IoError> left(std::span<const std::uint8_t> bytes, std::uint64_t at,
                                                    common::SourceReader* tail) {
    while (!bytes.empty()) {
      const Piece& piece = pieces_.front();
      const auto part =
          bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), piece.end - at)));
      leaving_.update(part);
      at += part.size();
      bytes = bytes.subspan(part.size());
      in_piece_ = at < piece.end;
      if (in_piece_) break;
      if (leaving_.digest() != piece.digest) return source_changed();
      leaving_.reset();
      pieces_.pop_front();
    }
    if (!tail || !in_piece_) return std::nullopt;
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(pieces_.front().end - at));
    if (auto error = tail->read_exact_at(rest, at)) return error;
    leaving_.update(rest);
    if (leaving_.digest() != pieces_.front().digest) return source_changed();
    return std::nullopt;
  }

  // The keyed digest of the window that ends where the last bytes entered,
  // from its pieces: right after the first window has entered, or the last
  // of a part that ends. The same for the same bytes in either.
  [[nodiscard]] common::KeyedDigest window_digest(std::uint64_t window_len) const {
    common::KeyedHasher all;
    common::check(piece_start_ == in_at_, "the window ends where a piece does");
    for (const Piece& piece : pieces_) {
      if (piece.end <= in_at_ - window_len) continue;  // left, or leaving
      common::check(piece.start >= in_at_ - window_len, "the window starts where a piece does");
      const std::uint64_t record[4] = {piece.start, piece.end, piece.digest.low, piece.digest.high};
      all.update({reinterpret_cast<const std::uint8_t*>(record), sizeof record});
    }
    return all.digest();
  }

 private:
  struct Piece {
    std::uint64_t start, end;
    common::KeyedDigest digest;
  };

  static common::KeyedDigest zero_digest(std::size_t len) {
    common::KeyedHasher h;
    h.update_zeros(len);
    return h.digest();
  }

  // The first cut after at.
  std::uint64_t next_cut(std::uint64_t at) const {
    const auto grid = [&](std::uint64_t from) { return at + piece_len_ - (at - from) % piece_len_; };
    std::uint64_t cut;
    if (last_window_ && at >= *last_window_) {
      cut = grid(*last_window_);
    } else {
      cut = grid(origin_);
      if (last_window_) cut = std::min(cut, *last_window_);
    }
    if (at < begin_) cut = std::min(cut, begin_);
    if (end_ && at < *end_) cut = std::min(cut, *end_);
    return cut;
  }

  void end_piece() {
    pieces_.push_back({piece_start_, in_at_, entering_.digest()});
    entering_.reset();
    piece_start_ = in_at_;
  }

  std::uint64_t origin_;  // reads of bytes leaving start here, and every piece_len on
  std::uint64_t begin_;
  std::optional<std::uint64_t> end_, last_window_;
  std::size_t piece_len_;
  common::KeyedDigest zero_piece_;  // of piece_len_ zeros
  std::deque<Piece> pieces_;        // entered, not yet left whole
  common::KeyedHasher entering_;    // the piece the last bytes entered are in
  std::uint64_t in_at_;             // where the next byte enters
  std::uint64_t piece_start_;       // of the piece entering_ hashes
  common::KeyedHasher leaving_;     // what has left of the first piece
  bool in_piece_ = false;           // some of it has left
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

  WindowBytes first_window() const override { return {{}, true, range_.begin - window_len_, window_len_}; }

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
    return {{}, true, base_ + i + 1 - window_len_, window_len_};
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
