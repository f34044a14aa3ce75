#pragma once

// Where the scan's bytes come from: the blocks of bytes entering and leaving
// the window, and each matching window's bytes, from any kind of source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "candidates.h"
#include "crc32/crc32.h"
#include "expected.h"
#include "io_error.h"
#include "keyed_hash.h"
#include "read_file.h"
#include "run.h"
#include "scan.h"

namespace gapseek {

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // Reads the first window; gives its CRC-32.
  [[nodiscard]] virtual common::Expected<crc32::Crc, common::IoError> start() = 0;
  // The first window's bytes, once start() has read it.
  [[nodiscard]] virtual WindowBytes first_window() const = 0;
  // The next block, empty at the end. A read that fails after some bytes
  // gives those first; the failure comes with the next call.
  [[nodiscard]] virtual common::Expected<Block, common::IoError> next() = 0;
  // The window whose last byte is enter[i] of the block next() gave.
  [[nodiscard]] virtual WindowBytes window_at(std::size_t i) const = 0;
  // A keyed digest (common/keyed_hash.h) of the window's bytes as they were
  // read, where the window is now: right after start(), or once next() has
  // given the empty block at the end of a range. Sources of one kind give
  // the same for the same bytes, so the thread before a part and the thread
  // of it, which both read the window before it, can compare what they read.
  [[nodiscard]] virtual common::KeyedDigest window_digest() const = 0;
  // The window after the last block lies in a hole, which runs on up to
  // `to`: moves on to there as if those zeros had been read, without reading
  // them. Only for a seekable source. False, and nothing changed, when it
  // cannot (a failure waits to be given).
  [[nodiscard]] virtual bool cross_hole(std::uint64_t to) = 0;
};

// Where a seekable source's holes let the scan jump past windows that are
// all zeros: every window wholly inside a hole has the CRC-32 of that many
// zero bytes, so all of them match or none does, and none needs its bytes
// read. Asked after each block; costs a system call only once the window
// has reached a hole.
class HoleCrossing {
 public:
  // end: where the scan's part of the source ends, if not at its end.
  // O(log window_len).
  HoleCrossing(const common::Fd& file, std::uint64_t window_len, std::optional<std::uint64_t> end)
      : file_(file),
        window_len_(window_len),
        zeros_crc_(crc32::extend_by_zeros(crc32::Crc{0}, window_len)),
        end_(end) {}

  // position: where the next byte enters the window; crc: the CRC-32 of the
  // window as the scan read it. Where the hole that holds the whole window
  // ends, if it runs on past position (at most the part's end); nothing
  // otherwise. A hole the file system cannot tell of is read as the data it
  // reads as. A window now in a hole whose CRC-32 is not that of its zeros
  // was read as other bytes, a hole punched since: the scan cannot jump on
  // from it as if from zeros, nor go on as if nothing changed, so that is
  // the changed-source failure.
  [[nodiscard]] common::Expected<std::optional<std::uint64_t>, common::IoError> jump_from(
      std::uint64_t position, crc32::Crc crc);

 private:
  const common::Fd& file_;
  std::uint64_t window_len_;
  crc32::Crc zeros_crc_;  // of window_len_ zero bytes
  std::optional<std::uint64_t> end_;
  std::uint64_t next_hole_ = 0;  // no hole starts between the last window asked about and here
};

// The bytes entering the window from position begin (the first window is
// the window_len bytes before it) up to end, or to the end of the source.
struct SourceRange {
  std::uint64_t begin;
  std::optional<std::uint64_t> end = std::nullopt;  // nothing: to wherever the source ends
};

// The whole source, read once in order: any kind of source.
[[nodiscard]] std::unique_ptr<WindowSource> sequential_source(const SourceFile& source,
                                                              std::uint64_t window_len,
                                                              const ScanTuning& tuning);

// Part of a seekable source, read at the offsets it needs: one thread's
// share of the scan.
[[nodiscard]] std::unique_ptr<WindowSource> ranged_source(const SourceFile& source, std::uint64_t window_len,
                                                          SourceRange range, const ScanTuning& tuning);

}  // namespace gapseek
