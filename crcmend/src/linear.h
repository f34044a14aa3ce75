#pragma once

// Choices whose effects on the CRC-32 add up: which of k choices, each adding
// a fixed term to the syndrome (search.h: a byte changed at a known place
// adds a term fixed by the place and the change, whatever the file holds),
// make the syndrome together. Over GF(2) that is 32 equations, one for each
// bit of the CRC, in k unknowns: solved by Gaussian elimination, and when
// the terms are not independent every solution listed, 2^(k - rank) of
// them. Pure: terms in, sets of choices out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace crcmend {

class ChoiceSystem {
 public:
  // Each term reduced against the pivots found so far: O(32 k), memory for
  // the terms that reduce to nothing.
  ChoiceSystem(std::span<const std::uint32_t> terms, std::uint32_t syndrome);

  // Whether any set of the choices makes the syndrome.
  [[nodiscard]] bool solvable() const { return solvable_; }
  // The independent terms, 32 at most.
  [[nodiscard]] std::size_t rank() const { return pivots_.size(); }
  // How many sets of choices make the syndrome: 0 when not solvable, else
  // 2^(k - rank); nothing when that is 2^64 or more.
  [[nodiscard]] std::optional<std::uint64_t> solution_count() const;

  // Calls each(chosen) with the indices of the terms taken, increasing,
  // for every solution, until it returns false. O(k) a solution.
  // Precondition: solution_count() is set.
  void for_each_solution(const std::function<bool(std::span<const std::size_t>)>& each) const;

 private:
  // A term the pivots reduce to nothing: its term equals the sum of the
  // pivots' terms in the mask (bit p for pivots_[p]).
  struct Free {
    std::size_t index;
    std::uint64_t pivot_mask;
  };
  std::size_t term_count_;
  std::vector<std::size_t> pivots_;
  std::vector<Free> free_;
  bool solvable_ = false;
  std::uint64_t particular_ = 0;  // the pivots whose terms sum to the syndrome
};

}  // namespace crcmend
