#pragma once

// How the scan reads and slides: its sizes, and the tuning tests shrink.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "crc32/slide.h"

namespace gapseek {

// The source is read in blocks of this many bytes: enough for the lanes of
// the window's kernel (crc32/slide.h) to pay off on every block (64 lanes of
// 16 KiB; their set-up, two bulk CRCs over the block, costs a few percent
// of the slide), and small enough to stay in the cache between the read,
// the set-up and the slide. Measured end to end on 1 GiB, window 64 B: 4 MiB
// blocks 6 % slower, 256 KiB ones the same within the noise.
inline constexpr std::size_t SOURCE_BUFFER_SIZE = 1 << 20;

// Windows up to this length are kept in one buffer with the block after
// them, moved to its front before each block; longer ones in a ring mapped
// twice (window_ring.h). A thread's part keeps no longer window in memory:
// it reads those twice (below), so the memory of a threaded scan does not
// grow with its threads.
inline constexpr std::size_t CONTIGUOUS_WINDOW_MAX = SOURCE_BUFFER_SIZE;

// Past this length a window in a regular file or a block device is not kept
// in memory at all: the bytes leaving are read a second time, one window
// behind, and a match is read again. Below it a ring is faster (at 16 MiB the
// second read took 1.2 times as long) and costs the window's size in memory.
// Threads, which each scan their own part, read twice past
// CONTIGUOUS_WINDOW_MAX.
inline constexpr std::uint64_t RING_WINDOW_MAX = 32 << 20;

// The least a thread's share of the source: below it, setting up a thread
// (reading its first window, joining its matches) costs more than it saves.
// Here rather than beside the parallel scan because ScanTuning defaults to it.
inline constexpr std::uint64_t MIN_SEGMENT_LEN = 16 << 20;

// How the scan reads and slides. Tests shrink the sizes to reach every path
// with small files, and pick each kernel.
struct ScanTuning {
  std::size_t block_len = SOURCE_BUFFER_SIZE;
  std::size_t contiguous_window_max = CONTIGUOUS_WINDOW_MAX;  // a length in memory
  std::uint64_t ring_window_max = RING_WINDOW_MAX;
  crc32::Kernel kernel = crc32::fastest_kernel();
  // Threads that share a seekable source; each takes a segment of at least
  // max(min_segment_len, missing_len) bytes, so a small source gets fewer.
  unsigned threads = 1;
  std::uint64_t min_segment_len = MIN_SEGMENT_LEN;
  // Where the progress line is drawn, when that descriptor is a terminal;
  // nothing: no progress line. Only the caller knows which stream is the
  // user's, so the scan is handed it.
  std::optional<int> progress_fd = std::nullopt;
  // Bytes of a regular file or a block device that cannot be read (a read
  // that fails on the medium: unreadable.h) are skipped, each stretch said
  // on standard error, and the windows start again after them; unset, a
  // read that fails ends the scan.
  bool skip_unreadable = false;
};

}  // namespace gapseek
