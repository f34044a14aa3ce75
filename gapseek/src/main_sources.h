#pragma once

// Where the scan's bytes come from: the blocks of bytes entering and leaving
// the window, and each matching window's bytes, from any kind of source.

#include <cstdint>
#include <memory>

#include "main.h"

namespace gapseek {

// A block of the scan: the bytes entering the window and, beside them, the
// bytes leaving it, missing_len places earlier in the source.
struct Block {
  std::span<const std::uint8_t> enter;
  std::span<const std::uint8_t> leave;
  std::uint64_t base = 0;  // position in the source of enter[0]
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // Reads the first window; gives its CRC-32.
  [[nodiscard]] virtual common::Expected<crc32::Crc, common::IoError> start() = 0;
  [[nodiscard]] virtual WindowBytes first_window() const = 0;
  // The next block, empty at the end. A read that fails after some bytes
  // gives those first; the failure comes with the next call.
  [[nodiscard]] virtual common::Expected<Block, common::IoError> next() = 0;
  // The window whose last byte is enter[i] of the block next() gave.
  [[nodiscard]] virtual WindowBytes window_at(std::size_t i) const = 0;
};

// The bytes entering the window from position begin (the first window is
// the window_len bytes before it) up to end, or to the end of the source.
struct SourceRange {
  std::uint64_t begin;
  std::uint64_t end = UINT64_MAX;
};

// The whole source, read once in order: any kind of source.
[[nodiscard]] std::unique_ptr<WindowSource> sequential_source(const SourceFile& source,
                                                              std::uint64_t window_len,
                                                              const ScanTuning& tuning);

// Part of a seekable source, read at the offsets it needs: one thread's
// share of the scan.
[[nodiscard]] std::unique_ptr<WindowSource> ranged_source(const SourceFile& source, std::uint64_t window_len,
                                                          SourceRange range, const ScanTuning& tuning);

// How many threads share a source of source_len bytes: one, or as many as
// tuning allows with each segment at least its least length.
[[nodiscard]] unsigned segment_count(std::uint64_t source_len, std::uint64_t window_len,
                                     const ScanTuning& tuning);

// The scan on `segments` threads over a seekable source of source_len
// bytes, at least the window's length; what scan_source returns. Where not
// every thread can start, on as many as did; nothing, before anything is
// written, when not even two could.
[[nodiscard]] std::optional<bool> scan_in_parallel(const GapJob& job, std::uint64_t source_len,
                                                   unsigned segments, std::ostream& out, std::ostream& err,
                                                   const ScanTuning& tuning);

// The failure of a scan that ran out of memory.
[[nodiscard]] ScanFailure scan_out_of_memory(const SourceFile& source);

}  // namespace gapseek
