#pragma once

// The scan's loop, written once: the first window, then block after block
// the window slid over the bytes entering, each match handed on, and the
// holes of a seekable source crossed. The one-thread scan runs it over the
// whole source; each thread of the parallel scan over its part.

#include <cstdint>
#include <optional>
#include <string_view>

#include "crc32/crc32.h"
#include "gapseek/src/block.h"
#include "gapseek/src/failure.h"
#include "gapseek/src/hole_crossing.h"
#include "gapseek/src/tuning.h"
#include "gapseek/src/window_source.h"

namespace gapseek {

// Where the loop's findings go, as it makes them.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  // Before each read, which may wait: false stops the loop.
  virtual bool before_read() = 0;
  // The first window has been read: source.window_digest() tells what it
  // held.
  virtual void started(const WindowSource& source) = 0;
  // The bytes before position have entered the window.
  virtual void reached(std::uint64_t position) = 0;
  // A window with the needed CRC-32: its first byte at offset, its last
  // entering. window is valid until the call returns. False stops the loop.
  virtual bool matched(std::uint64_t offset, const WindowBytes& window, std::uint8_t entering) = 0;
  // A block's matches have all been handed on: false stops the loop.
  virtual bool block_done() = 0;
};

// What the loop slides: a window of window_len bytes, matching when its
// CRC-32 is want.
struct ScanLoop {
  std::uint64_t window_len;
  crc32::Crc want;
  // The source's own first window is the loop's first: it is checked too.
  // (A thread's part after the first starts from a window the part before
  // it checks.)
  bool from_source_start;
  std::string_view source_name;  // quoted, for the failures' lines
};

// How the loop ended.
struct LoopEnd {
  enum Kind { Ended, Stopped, Failed };
  Kind kind;
  std::optional<ScanFailure> failure = std::nullopt;  // Failed only
  std::uint64_t position = 0;                         // Ended: where the next byte would have entered
};

// Runs the loop over source (not yet started) until it gives an empty
// block, a read fails, or sink stops it. holes: the seekable source's
// crossing, if it has one.
[[nodiscard]] LoopEnd run_scan_loop(const ScanLoop& loop, WindowSource& source, HoleCrossing* holes,
                                    const ScanTuning& tuning, ScanSink& sink);

}  // namespace gapseek
