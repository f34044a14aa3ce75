#pragma once

// The CRC-32 of a fixed-length window sliding over a byte stream, kept up to
// date at constant cost per byte, one byte at a time. The scan slides its
// window with WindowSlider (slide.h) instead; this is the plain form it is
// tested against.
//
// The leave rule. With W the window, o its oldest byte, c the byte coming in
// and W' the window after the step, W || c is o followed by the n bytes of W',
// so by the concatenation identity (crc32.h)
//
//   crc(W || c) XOR crc(W') = Z^n(crc(o))
//
// which depends only on o and the window length n. Feeding c into the register
// gives crc(W || c); XORing leave_table[o] = Z^n(crc(o)) removes o. Registers
// are the complements of CRCs, so the same XOR works on them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/check.h"
#include "crc32/crc32.h"

namespace crc32 {

// The leave table of a window of n bytes: Z^n(crc(b)) for every byte value b.
// x^(8n) (gf32.h, at most 32 field products) and 256 more products, whatever
// n is.
[[nodiscard]] std::array<std::uint32_t, 256> leave_table(std::uint64_t n);

class RollingCrc {
 public:
  // The window over a private copy of its initial bytes (moved in, not
  // copied, when the caller hands over its buffer). Costs one pass over the
  // window for its CRC-32, and leave_table's fixed cost (above); any length
  // that memory holds works, 2^32 bytes and more included.
  explicit RollingCrc(std::vector<std::uint8_t> initial);

  // Slides the window one byte: c enters, the oldest byte leaves. Returns the
  // new window's CRC-32. Constant time, no allocation. Precondition: the
  // window is not empty.
  std::uint32_t push(std::uint8_t c) {
    common::check(!ring_.empty(), "window is not empty");
    crc_reg_ = crc_reg_byte(crc_reg_, c) ^ leave_table_[ring_[pos_]];
    ring_[pos_] = c;
    if (++pos_ == ring_.size()) pos_ = 0;
    return ~crc_reg_;
  }

  // CRC-32 of the current window.
  [[nodiscard]] std::uint32_t crc() const { return ~crc_reg_; }

  // The window's bytes, oldest first, as a new buffer. Linear in the window.
  [[nodiscard]] std::vector<std::uint8_t> window() const;

  // The same bytes without a copy: the ring from pos to its end, then from its
  // start up to pos. Valid until the next push.
  [[nodiscard]] std::array<std::span<const std::uint8_t>, 2> window_pieces() const;

  // Index in the ring of the oldest byte, the window's register, and
  // Z^n(crc(b)) for each byte value b.
  [[nodiscard]] std::uint64_t pos() const { return pos_; }
  [[nodiscard]] Register crc_reg() const { return Register{crc_reg_}; }
  [[nodiscard]] const std::array<std::uint32_t, 256>& leave_table() const { return leave_table_; }

 private:
  std::vector<std::uint8_t> ring_;  // the window as a ring, never resized
  std::array<std::uint32_t, 256> leave_table_;
  std::uint64_t pos_ = 0;
  std::uint32_t crc_reg_ = 0;
};

}  // namespace crc32
