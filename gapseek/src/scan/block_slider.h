#pragma once

// The window slid over the scan's blocks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/zero_bytes.h"
#include "crc32/slide.h"
#include "gapseek/src/scan/block.h"

namespace gapseek {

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
  // Windows with any of the CRC-32s wants (not empty) match.
  BlockSlider(std::uint64_t window_len, std::span<const crc32::Crc> wants, crc32::Kernel kernel,
              std::size_t slice_len)
      : slider_(window_len, wants, kernel), slice_len_(slice_len) {
    if (wants.size() == 1) want_ = wants[0];
  }

  // Gives back the memory a burst of matches took, so that many sliders
  // side by side keep no more than a few pages each between slides.
  void trim() {
    slider_.trim();
    if (matches_.capacity() > TRIM_ABOVE) {
      std::vector<std::uint32_t>().swap(matches_);
      std::vector<crc32::Crc>().swap(match_crcs_);
    }
  }

  // The window starts again from nothing, as at a source's start: bytes
  // were skipped (they could not be read), so none of those before counts.
  void restart() { zeros_entered_ = 0; }

  // Whether a window whose CRC-32 is crc matches: for a first window,
  // which no slide reports.
  [[nodiscard]] bool wanted(crc32::Crc crc) const { return want_ ? crc == *want_ : slider_.wanted(crc); }

  // Slides over block from a window whose CRC-32 is crc. For each window
  // that matches, in source order, calls on_match(i, offset, window_crc):
  // the window's last byte is block.enter[i], its first byte at offset in
  // the source. on_match returns false to stop. Gives the CRC-32 of the
  // window after the block's last byte, or nothing when on_match stopped
  // the slide. Linear in the block; allocates only when a slice has more
  // matches than any before it.
  template <class OnMatch>
  [[nodiscard]] std::optional<crc32::Crc> slide(const Block& block, crc32::Crc crc, OnMatch&& on_match) {
    const std::uint64_t window_len = slider_.window_len();
    const std::size_t zeros = common::trailing_zeros(block.enter);
    if (zeros == block.enter.size() && zeros_entered_ >= window_len) {
      zeros_entered_ += zeros;
      const bool matches = wanted(crc);
      for (std::size_t i = 0; matches && i < block.enter.size(); ++i) {
        if (!on_match(i, block.base + i + 1 - window_len, crc)) return std::nullopt;
      }
      return crc;
    }
    for (std::size_t at = 0; at < block.enter.size(); at += slice_len_) {
      const std::size_t len = std::min(slice_len_, block.enter.size() - at);
      matches_.clear();
      const auto enter = block.enter.subspan(at, len);
      const auto leave = block.leave.subspan(at, len);
      if (want_) {
        crc = slider_.slide(enter, leave, crc, matches_);
      } else {
        match_crcs_.clear();
        crc = slider_.slide(enter, leave, crc, matches_, match_crcs_);
      }
      for (std::size_t k = 0; k < matches_.size(); ++k) {
        const std::size_t i = at + matches_[k];
        if (!on_match(i, block.base + i + 1 - window_len, want_ ? *want_ : match_crcs_[k])) {
          return std::nullopt;
        }
      }
    }
    zeros_entered_ = zeros == block.enter.size() ? zeros_entered_ + zeros : zeros;
    return crc;
  }

 private:
  static constexpr std::size_t TRIM_ABOVE = 1 << 10;

  crc32::WindowSlider slider_;
  std::optional<crc32::Crc> want_;  // the one want, when there is one
  std::size_t slice_len_;
  std::vector<std::uint32_t> matches_;
  std::vector<crc32::Crc> match_crcs_;
  // Zero bytes that entered last, in a row (the first window's own are not
  // counted): at least window_len, and the window is all zeros. A jump over
  // a hole keeps it so, as the hole's zeros entered before the jump.
  std::uint64_t zeros_entered_ = 0;
};

}  // namespace gapseek
