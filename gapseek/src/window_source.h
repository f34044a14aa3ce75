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
