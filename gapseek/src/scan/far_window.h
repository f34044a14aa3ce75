#pragma once

// A window not kept in memory: its bytes read twice, once as they enter,
// once as they leave, and the check that both reads agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/check.h"
#include "common/io_error.h"
#include "common/keyed_hash.h"
#include "common/source_reader.h"
#include "gapseek/src/scan/block.h"
#include "gapseek/src/scan/scan_failure.h"

namespace gapseek {

// Checks that every byte read a second time, as it leaves the window, is
// the byte that entered it: else the rolling CRC-32 would be wrong from there
// on and later matches missed without a word. The bytes entering are logged
// as keyed digests of pieces (common/keyed_hash.h: a CRC-32 would pass a
// change made to keep it), and each piece is compared as it leaves. Pieces
// are cut at fixed places, whatever the reads: every piece_len bytes from
// the first window's start (where reads of bytes leaving start and end), at
// the first window's end, at the part's start, and, for a part of the
// source that ends, at its last window's start (or the first window's, if
// later) and every piece_len from there and at its end. So
// each read of bytes leaving ends where a piece does but the last, whose
// piece is then read once more to complete it; and one thread's last window
// is cut as the next thread's first, which lets the two be compared as the
// threads join. Costs a keyed hash of each byte twice (the bytes leaving,
// the bytes entering), against a read from the file system twice.
class ReadTwiceCheck {
 public:
  // The part of the source [begin, end) whose bytes enter a window of
  // window_len bytes, its first window from origin: begin - window_len, or,
  // where bytes before could not be read, where the bytes read after them
  // start, which may lie past begin (and past end, for a part that ends
  // before the window is read). end - begin at least window_len.
  ReadTwiceCheck(std::uint64_t origin, std::uint64_t begin, std::optional<std::uint64_t> end,
                 std::uint64_t window_len, std::size_t piece_len)
      : origin_(origin),
        first_end_(origin + window_len),
        begin_(begin),
        end_(end),
        last_window_(end ? std::optional(std::max(*end, first_end_) - window_len) : std::nullopt),
        piece_len_(piece_len),
        zero_piece_(zero_digest(piece_len)),
        in_at_(origin_),
        piece_start_(origin_) {}

  // Bytes entering, right after the last bytes that entered.
  void entered(std::span<const std::uint8_t> bytes) {
    seen_.reset();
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
    seen_.reset();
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
    seen_.reset();
    if (piece_start_ != in_at_) end_piece();
  }

  // The scan jumped: what entered before is not read again, and the window
  // of len bytes from at, a hole, is what leaves next, cut from there on.
  void restart_in_hole(std::uint64_t at, std::uint64_t len) {
    pieces_.clear();
    left_.clear();
    seen_.reset();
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
    seen_.reset();
    // Windows that start in the bytes leaving now may yet be read again:
    // their pieces stay until the next block's have left.
    while (!left_.empty() && left_.front().end + piece_len_ <= at) left_.pop_front();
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
      left_.push_back(piece);
      pieces_.pop_front();
    }
    if (!tail || !in_piece_) return std::nullopt;
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(pieces_.front().end - at));
    if (auto error = tail->read_exact_at(rest, at)) return error;
    leaving_.update(rest);
    if (leaving_.digest() != pieces_.front().digest) return source_changed();
    return std::nullopt;
  }

  // What the scan saw of the windows that start at from or after it and end
  // where the last bytes entered or before: the pieces from the one that
  // holds from, the last one as far as it has entered. from: in the bytes
  // that left in the last call of left(), or after them. Linear in the
  // pieces the first time after the check moves on, then constant time.
  [[nodiscard]] std::shared_ptr<const SeenBytes> seen_from(std::uint64_t from) const {
    if (seen_ && seen_->ranges.front().start <= from) return seen_;
    auto seen = std::make_shared<SeenBytes>();
    const auto add = [&](const Piece& piece) {
      if (piece.end > from) seen->ranges.push_back({piece.start, piece.end, piece.digest});
    };
    for (const Piece& piece : left_) add(piece);
    for (const Piece& piece : pieces_) add(piece);
    if (piece_start_ != in_at_) add({piece_start_, in_at_, entering_.digest()});
    common::check(!seen->ranges.empty() && seen->ranges.front().start <= from,
                  "a window read again starts where the check still knows its bytes");
    seen_ = seen;
    return seen_;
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
    // Inside a part's last window the cuts are the next part's: the grid
    // from that window's start and the part's end, whatever restart came
    // before.
    if (at < first_end_ && (!last_window_ || first_end_ <= *last_window_)) cut = std::min(cut, first_end_);
    if (end_ && at < *end_) cut = std::min(cut, *end_);
    return cut;
  }

  void end_piece() {
    pieces_.push_back({piece_start_, in_at_, entering_.digest()});
    entering_.reset();
    piece_start_ = in_at_;
  }

  std::uint64_t origin_;     // reads of bytes leaving start here, and every piece_len on
  std::uint64_t first_end_;  // where the first window ends
  std::uint64_t begin_;
  std::optional<std::uint64_t> end_, last_window_;
  std::size_t piece_len_;
  common::KeyedDigest zero_piece_;  // of piece_len_ zeros
  std::deque<Piece> pieces_;        // entered, not yet left whole
  std::deque<Piece> left_;          // left whole lately: windows starting in them may be read again
  mutable std::shared_ptr<const SeenBytes> seen_;  // seen_from's, until the check moves on
  common::KeyedHasher entering_;                   // the piece the last bytes entered are in
  std::uint64_t in_at_;                            // where the next byte enters
  std::uint64_t piece_start_;                      // of the piece entering_ hashes
  common::KeyedHasher leaving_;                    // what has left of the first piece
  bool in_piece_ = false;                          // some of it has left
};

// A window too long to keep in memory, in a seekable source: the bytes
// leaving are read a second time, one window behind
// the bytes entering, and checked to be the bytes that entered
// (ReadTwiceCheck, above); a matching window is read again when it is
// checked.
class FarLeave {
 public:
  // Leaving bytes are asked for up to slice_len at a time; they are checked
  // in pieces of piece_len (a block's length, whatever the reads). origin,
  // begin, end: where the first window starts, and the part of the source
  // whose bytes enter the window (ReadTwiceCheck).
  FarLeave(const common::Fd& file, std::uint64_t len, std::size_t slice_len, std::size_t piece_len,
           std::uint64_t origin, std::uint64_t begin, std::optional<std::uint64_t> end)
      : reader_(file), len_(len), buffer_(slice_len), check_(origin, begin, end, len, piece_len) {}

  // Every byte that enters, from the first window's first on.
  void entered(std::span<const std::uint8_t> bytes) { check_.entered(bytes); }
  // n zero bytes of a hole enter, not read.
  void entered_zeros(std::uint64_t n) { check_.entered_zeros(n); }
  // The last bytes have entered.
  void closed() { check_.close(); }
  // The bytes that leave as the n (at most a block) from position from
  // enter; last: the last to leave.
  [[nodiscard]] common::Expected<std::span<const std::uint8_t>, common::IoError> leaving(std::uint64_t from,
                                                                                         std::size_t n,
                                                                                         bool last) {
    const auto out = std::span(buffer_).first(n);
    if (auto error = reader_.read_exact_at(out, from - len_)) return std::move(*error);
    finished_ = last;
    if (auto error = check_.left(out, from - len_, last ? &reader_ : nullptr)) return std::move(*error);
    return std::span<const std::uint8_t>(out);
  }
  // The source ended at a block's end, where no short block said it would:
  // the piece the last bytes leaving end inside is read to its end and
  // compared, as after a short block.
  [[nodiscard]] std::optional<common::IoError> finish(std::uint64_t end) {
    if (finished_) return std::nullopt;
    finished_ = true;
    check_.close();
    return check_.left({}, end - len_, &reader_);
  }
  // The scan jumped to `to` over a hole that holds the window.
  void crossed(std::uint64_t to) { check_.restart_in_hole(to - len_, len_); }
  // Of the window that ends where the bytes entered end.
  [[nodiscard]] common::KeyedDigest window_digest() const { return check_.window_digest(len_); }
  // What the scan saw of a window of the bytes just slid, from its start.
  [[nodiscard]] std::shared_ptr<const SeenBytes> seen_from(std::uint64_t start) const {
    return check_.seen_from(start);
  }

 private:
  common::SourceReader reader_;
  std::uint64_t len_;
  std::vector<std::uint8_t> buffer_;
  ReadTwiceCheck check_;
  bool finished_ = false;  // the last bytes to leave have been checked
};

}  // namespace gapseek
