#include "crcmend/src/linear.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace crcmend {
namespace {

// Every subset of a few terms tried: the solutions are exactly the subsets
// whose terms sum to the syndrome, dependent terms and all.
TEST(ChoiceSystem, GivesEverySubsetThatSumsToTheSyndromeAndNoOther) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::size_t k = 1 + rng() % 12;
    std::vector<std::uint32_t> terms(k);
    for (std::size_t j = 0; j < k; ++j) {
      // Some terms the sum of earlier ones, some drawn from 4 bits only:
      // ranks below k.
      if (j >= 2 && rng() % 3 == 0) {
        terms[j] = terms[rng() % j] ^ terms[rng() % j];
      } else {
        terms[j] = round % 4 == 0 ? rng() % 16 : static_cast<std::uint32_t>(rng());
      }
    }
    std::set<std::vector<std::size_t>> want;
    const std::uint32_t syndrome = rng() % 2 ? terms[rng() % k] ^ terms[rng() % k] : static_cast<std::uint32_t>(rng());
    for (std::uint32_t subset = 0; subset < (1u << k); ++subset) {
      std::uint32_t sum = 0;
      std::vector<std::size_t> chosen;
      for (std::size_t j = 0; j < k; ++j) {
        if ((subset >> j) & 1) sum ^= terms[j], chosen.push_back(j);
      }
      if (sum == syndrome) want.insert(chosen);
    }
    const ChoiceSystem system(terms, syndrome);
    ASSERT_EQ(system.solvable(), !want.empty());
    ASSERT_EQ(system.solution_count(), want.size());
    std::set<std::vector<std::size_t>> got;
    system.for_each_solution([&](std::span<const std::size_t> chosen) {
      EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
      got.insert(std::vector<std::size_t>(chosen.begin(), chosen.end()));
      return true;
    });
    EXPECT_EQ(got, want);
  }
}

TEST(ChoiceSystem, StopsWhenAskedAndCountsPastWhatCanBeListed) {
  const std::vector<std::uint32_t> zeros(70, 0);  // every subset sums to 0
  const ChoiceSystem system(zeros, 0);
  EXPECT_EQ(system.rank(), 0u);
  EXPECT_FALSE(system.solution_count());
  const std::span<const std::uint32_t> three = std::span(zeros).first(3);
  const ChoiceSystem few(three, 0);
  int calls = 0;
  few.for_each_solution([&](std::span<const std::size_t>) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ChoiceSystem(three, 1).solution_count(), 0u);
}

}  // namespace
}  // namespace crcmend
