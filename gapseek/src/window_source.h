#pragma once

// Where the scan's blocks come from: the bytes entering and leaving the
// window, and each matching window's bytes, kept for any kind of source in
// the way that suits its window. The reads themselves are the reader's
// (common/source_reader.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/keyed_hash.h"
#include "common/source_reader.h"
#include "crc32/crc32.h"
#include "gapseek/src/block.h"
#include "gapseek/src/tuning.h"

namespace gapseek {

// The bytes a window source and the blocks and windows it gives point to
// are its own: see block.h for how long they last.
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

// The bytes entering the window from position begin (the first window is
// the window_len bytes before it) up to end, or to the end of the source.
struct SourceRange {
  std::uint64_t begin;
  std::optional<std::uint64_t> end = std::nullopt;  // nothing: to wherever the source ends
};

// The whole source, read once in order: any kind of source; seekable when
// reads at offsets work on it (common::seekable_length).
[[nodiscard]] std::unique_ptr<WindowSource> sequential_source(common::SourceReader& reader, bool seekable,
                                                              std::uint64_t window_len,
                                                              const ScanTuning& tuning);

// Part of a seekable source, read at the offsets it needs: one thread's
// share of the scan.
[[nodiscard]] std::unique_ptr<WindowSource> ranged_source(common::SourceReader& reader,
                                                          std::uint64_t window_len, SourceRange range,
                                                          const ScanTuning& tuning);

}  // namespace gapseek
