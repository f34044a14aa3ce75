#pragma once

// The wanted CRCs as the kernels test a window against them. A register is
// first tested against a bitmap, one load, which rules out all but a small
// fraction of the registers that are not wanted; only those that pass are
// looked up exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crc32/crc32.h"

namespace crc32::internal {

class WantSet {
 public:
  // Precondition: wants is not empty; duplicates count once. Sorts the wants
  // and fills the bitmap: O(n log n) and about 2^8 bits per want.
  explicit WantSet(std::span<const Crc> wants);

  // One wanted register: the kernels compare with it and need no bitmap.
  [[nodiscard]] bool single() const { return regs_.size() == 1; }
  [[nodiscard]] std::uint32_t first() const { return regs_.front(); }
  // So few that a vector kernel compares with each rather than look up the
  // bitmap: on a processor whose gathers are slow, FEW_MAX compares of 16
  // registers at a time cost less than one gather of their bitmap words.
  static constexpr std::size_t FEW_MAX = 8;
  [[nodiscard]] bool few() const { return regs_.size() <= FEW_MAX; }
  // Every wanted register, rising, each once.
  [[nodiscard]] std::span<const std::uint32_t> regs() const { return regs_; }

  // The bitmap: false for most registers not wanted, true for every one
  // wanted. Only when not single(). Constant time, one load.
  struct Filter {
    static constexpr bool EXACT = false;
    const std::uint32_t* words;
    std::uint32_t mask;  // words has mask + 1 entries
    // Bits 0 to 4 of a register pick the bit, the bits above them the word:
    // a window's register is as good as random in every bit.
    [[nodiscard]] bool may_contain(std::uint32_t reg) const { return (words[(reg >> 5) & mask] >> (reg & 31)) & 1; }
  };
  [[nodiscard]] Filter filter() const { return {filter_.data(), static_cast<std::uint32_t>(filter_.size() - 1)}; }
  [[nodiscard]] bool may_contain(std::uint32_t reg) const { return filter().may_contain(reg); }
  // Whether reg is wanted. O(log n).
  [[nodiscard]] bool contains(std::uint32_t reg) const { return std::binary_search(regs_.begin(), regs_.end(), reg); }

 private:
  std::vector<std::uint32_t> regs_;  // rising, each once
  std::vector<std::uint32_t> filter_;
};

}  // namespace crc32::internal
