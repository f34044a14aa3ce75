#pragma once

// The source scan: a window of missing_len bytes slid over the whole source,
// block by block, every window with the needed CRC-32 checked as a
// candidate. Its sizes, its tuning, and the slide of one block, which the
// one-thread scan and each thread of the parallel one share.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "crc32/slide.h"
#include "report.h"
#include "run.h"
#include "zero_bytes.h"

namespace gapseek {

struct CandidateCounts;

// The source is read in blocks of this many bytes: enough for the lanes of
// the window's kernel (crc32/slide.h) to pay off on every block (64 lanes of
// 16 KiB; their set-up, two bulk CRCs over the block, costs a few percent
// of the slide), and small enough to stay in the cache between the read,
// the set-up and the slide. Measured end to end on 1 GiB, window 64 B: 4 MiB
// blocks 6 % slower, 256 KiB ones the same within the noise.
inline constexpr std::size_t SOURCE_BUFFER_SIZE = 1 << 20;

// Windows up to this length are kept in one buffer with the block after
// them. Longer ones are kept in a ring, each block read beside it and then
// copied in, so that the bytes entering and those leaving are a block at a
// time and still in the cache when the kernel and the bulk CRCs of the lane
// set-up pass over them. (At 16 MiB, one buffer of 32 MiB took about 15 %
// more processor time than a ring.)
inline constexpr std::size_t CONTIGUOUS_WINDOW_MAX = SOURCE_BUFFER_SIZE;

// Past this length a window in a regular file or a block device is not kept
// in memory at all: the bytes leaving are read a second time, one window
// behind, and a match is read again. Below it a ring is faster (at 16 MiB the
// second read took 1.2 times as long) and costs the window's size in memory.
// Threads, which each scan their own part, always read twice.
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
  // Where what the candidates came to is counted, if anywhere.
  CandidateCounts* counts = nullptr;
};

// A block of the scan: the bytes entering the window and, beside them, the
// bytes leaving it, missing_len places earlier in the source.
struct Block {
  std::span<const std::uint8_t> enter;
  std::span<const std::uint8_t> leave;
  std::uint64_t base = 0;  // position in the source of enter[0]
};

// The window slid over a scan's blocks, each a slice of at most slice_len
// bytes at a time, so that a block where every window matches needs no more
// memory than a slice's worth of match positions. A block of zeros entering
// a window of zeros (zero fill stored as data) is not slid: the window's
// CRC-32 stays that of its zeros, so every window in it matches or none does.
class BlockSlider {
 public:
  // Windows of window_len bytes (>= 1) with the CRC-32 want match.
  BlockSlider(std::uint64_t window_len, crc32::Crc want, crc32::Kernel kernel, std::size_t slice_len)
      : slider_(window_len, want, kernel), want_(want), slice_len_(slice_len) {}

  // Slides over block from a window whose CRC-32 is crc. For each window
  // that matches, in source order, calls on_match(i, offset): the window's
  // last byte is block.enter[i], its first byte at offset in the source.
  // on_match returns false to stop. Gives the CRC-32 of the window after
  // the block's last byte, or nothing when on_match stopped the slide.
  // Linear in the block; allocates only when a slice has more matches than
  // any before it.
  template <class OnMatch>
  [[nodiscard]] std::optional<crc32::Crc> slide(const Block& block, crc32::Crc crc, OnMatch&& on_match) {
    const std::uint64_t window_len = slider_.window_len();
    const std::size_t zeros = common::trailing_zeros(block.enter);
    if (zeros == block.enter.size() && zeros_entered_ >= window_len) {
      zeros_entered_ += zeros;
      for (std::size_t i = 0; crc == want_ && i < block.enter.size(); ++i) {
        if (!on_match(i, block.base + i + 1 - window_len)) return std::nullopt;
      }
      return crc;
    }
    for (std::size_t at = 0; at < block.enter.size(); at += slice_len_) {
      const std::size_t len = std::min(slice_len_, block.enter.size() - at);
      matches_.clear();
      crc = slider_.slide(block.enter.subspan(at, len), block.leave.subspan(at, len), crc, matches_);
      for (const std::uint32_t m : matches_) {
        const std::size_t i = at + m;
        if (!on_match(i, block.base + i + 1 - window_len)) return std::nullopt;
      }
    }
    zeros_entered_ = zeros == block.enter.size() ? zeros_entered_ + zeros : zeros;
    return crc;
  }

 private:
  crc32::WindowSlider slider_;
  crc32::Crc want_;
  std::size_t slice_len_;
  std::vector<std::uint32_t> matches_;
  // Zero bytes that entered last, in a row (the first window's own are not
  // counted): at least window_len, and the window is all zeros. A jump over
  // a hole keeps it so, as the hole's zeros entered before the jump.
  std::uint64_t zeros_entered_ = 0;
};

// Slides a window of missing_len bytes over the whole source and checks every
// window with the needed CRC-32. Returns false when it stopped on a failure,
// which it has written to err.
[[nodiscard]] bool scan_source(GapJob job, std::ostream& out, std::ostream& err,
                               const ScanTuning& tuning = {});

// The failure of a scan that ran out of memory.
[[nodiscard]] ScanFailure scan_out_of_memory(const SourceFile& source);

}  // namespace gapseek
