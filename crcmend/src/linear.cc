#include "crcmend/src/linear.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/check.h"

namespace crcmend {
namespace {

// Row echelon by leading bit: rows[b], when not 0, has b as its highest set
// bit and is the sum of the pivots' terms in masks[b].
struct Echelon {
  std::array<std::uint32_t, 32> rows{};
  std::array<std::uint64_t, 32> masks{};

  // v reduced to what no row reaches; the rows used are added to mask.
  std::uint32_t reduce(std::uint32_t v, std::uint64_t& mask) const {
    while (v != 0) {
      const int b = std::bit_width(v) - 1;
      if (rows[b] == 0) return v;
      v ^= rows[b];
      mask ^= masks[b];
    }
    return 0;
  }
};

}  // namespace

ChoiceSystem::ChoiceSystem(std::span<const std::uint32_t> terms, std::uint32_t syndrome) : term_count_(terms.size()) {
  Echelon echelon;
  for (std::size_t j = 0; j < terms.size(); ++j) {
    std::uint64_t mask = 0;
    const std::uint32_t rest = echelon.reduce(terms[j], mask);
    if (rest == 0) {
      free_.push_back({j, mask});
      continue;
    }
    // rest = terms[j] + the pivots' terms in mask: a new row, pivot j.
    const int b = std::bit_width(rest) - 1;
    echelon.rows[b] = rest;
    echelon.masks[b] = mask | (std::uint64_t{1} << pivots_.size());
    pivots_.push_back(j);
  }
  solvable_ = echelon.reduce(syndrome, particular_) == 0;
}

std::optional<std::uint64_t> ChoiceSystem::solution_count() const {
  if (!solvable_) return 0;
  if (free_.size() >= 64) return std::nullopt;
  return std::uint64_t{1} << free_.size();
}

void ChoiceSystem::for_each_solution(const std::function<bool(std::span<const std::size_t>)>& each) const {
  const auto count = solution_count();
  common::check(count.has_value(), "fewer than 2^64 solutions");
  // A free term taken adds its term, and its mask's pivots toggled add the
  // same again: the particular solution with any free terms taken, their
  // masks XORed into its pivots, is a solution, and these are all of them.
  // In Gray-code order one free term changes a step.
  std::vector<bool> free_taken(free_.size(), false);
  std::uint64_t pivot_mask = particular_;
  std::vector<std::size_t> chosen;
  chosen.reserve(term_count_);
  for (std::uint64_t step = 0; step < *count; ++step) {
    if (step != 0) {
      const auto f = static_cast<std::size_t>(std::countr_zero(step));
      free_taken[f] = !free_taken[f];
      pivot_mask ^= free_[f].pivot_mask;
    }
    chosen.clear();
    for (std::size_t p = 0; p < pivots_.size(); ++p) {
      if ((pivot_mask >> p) & 1) chosen.push_back(pivots_[p]);
    }
    for (std::size_t f = 0; f < free_.size(); ++f) {
      if (free_taken[f]) chosen.push_back(free_[f].index);
    }
    std::sort(chosen.begin(), chosen.end());
    if (!each(chosen)) return;
  }
}

}  // namespace crcmend
