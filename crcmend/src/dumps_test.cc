/*
 * Drives a set of dumps along the whole path to candidates: differences from dump 1 are collected,
 * a majority settles what it can, the open positions become terms of a linear system, and its
 * solutions are turned back into files. Hand-made cases pin the limits, ties and wording; a random
 * one is compared with exhaustive enumeration. Solutions are indices into the choice list, so
 * list, terms and mends must come from the same DumpChoices.
 */
#include "crcmend/src/dumps.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "crcmend/src/linear.h"
#include "crcmend/src/oracle_test.h"
#include "crcmend/src/search.h"

namespace crcmend {
namespace {

using testing::bitwise_crc;
using testing::random_bytes;

TEST(DifferenceSet, RecordsEveryDumpsByteWhereAnyDiffers) {
  const std::vector<std::uint8_t> base = {1, 2, 3, 4, 5, 6};
  DifferenceSet set(3);
  // Dump 2 in two blocks, dump 3 whole.
  const std::vector<std::uint8_t> two_a = {1, 9}, two_b = {3, 4, 5, 7}, three = {8, 9, 3, 4, 5, 6};
  ASSERT_TRUE(set.compare(1, 0, two_a, base));
  ASSERT_TRUE(set.compare(1, 2, two_b, base));
  ASSERT_TRUE(set.compare(2, 0, three, base));
  // Offset 0 differs in dump 3 alone, yet the entry also holds dump 2's byte, equal to the base's:
  // a vote needs the agreeing dumps too.
  const std::vector<Difference> want = {{0, {1, 1, 8}}, {1, {2, 9, 9}}, {5, {6, 7, 6}}};
  EXPECT_EQ(set.differences(), want);

  std::vector<std::uint8_t> big(MAX_DUMP_DIFFERENCES + 1, 0), other(MAX_DUMP_DIFFERENCES + 1, 1);
  DifferenceSet too_many(2);
  EXPECT_TRUE(too_many.compare(1, 0, std::span(other).first(MAX_DUMP_DIFFERENCES), big));
  // The limit counts over all calls: 4096 positions are already held, so a block of a single
  // differing byte goes past it.
  EXPECT_FALSE(too_many.compare(1, MAX_DUMP_DIFFERENCES, std::span(other).last(1), big));
}

TEST(Weigh, AMajoritySettlesAndTheRestIsLeftOpen) {
  const std::vector<Difference> differences = {
      {10, {1, 2, 2}},     // two of three: settled to 2
      {20, {5, 5, 6}},     // settled to dump 1's: nothing to change
      {30, {7, 8, 9}},     // three values: open
  };
  const DumpChoices three = weigh(differences, 3);
  ASSERT_EQ(three.settled.size(), 1u);
  // A fix holds the XOR of the old and the new byte, not the new one: 1 ^ 2 = 3, and 1 ^ 3 gives
  // 2.
  EXPECT_EQ(three.settled[0], (ByteFix{10, 1 ^ 2}));
  ASSERT_EQ(three.open.size(), 1u);
  EXPECT_EQ(three.open[0].values, (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(three.open[0].first_dump, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(combinations(three), 3);
  EXPECT_EQ(choices_of(three).size(), 2u);

  // Of four dumps, two against two is no majority.
  const DumpChoices four = weigh(std::vector<Difference>{{0, {1, 2, 1, 2}}}, 4);
  EXPECT_TRUE(four.settled.empty());
  ASSERT_EQ(four.open.size(), 1u);
  EXPECT_EQ(four.open[0].first_dump, (std::vector<std::size_t>{0, 1}));
}

// Small dumps with damage of their own, some positions three ways: the
// candidates are exactly the combinations of values at the open positions
// whose file, built and hashed bit by bit, has the target CRC.
TEST(DumpChoices, CandidatesAreTheCombinationsBruteForceFinds) {
  std::mt19937 rng(11);
  int with_good = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = 1 + rng() % 200, dump_count = 2 + rng() % 3;
    const std::vector<std::uint8_t> good = random_bytes(n, rng);
    std::vector<std::vector<std::uint8_t>> dumps(dump_count, good);
    for (auto& dump : dumps) {
      for (int e = 0; e < 3; ++e) dump[rng() % n] = static_cast<std::uint8_t>(rng());
    }
    DifferenceSet set(dump_count);
    for (std::size_t k = 1; k < dump_count; ++k) ASSERT_TRUE(set.compare(k, 0, dumps[k], dumps[0]));
    const DumpChoices choices = weigh(set.differences(), dump_count);
    if (combinations(choices) > 4096) continue;
    std::vector<std::uint8_t> base = dumps[0];
    // The settled bytes go in first: the syndrome and the mends below are relative to this base,
    // not to dump 1 as read.
    for (const ByteFix& fix : choices.settled) base[fix.offset] ^= fix.mask;

    // Brute force: every combination, counted like an odometer.
    std::set<std::vector<std::uint8_t>> want;
    // Index 0 picks the base's own value; with nothing open, the loop still tries the base once.
    std::vector<std::size_t> pick(choices.open.size(), 0);
    for (;;) {
      std::vector<std::uint8_t> file = base;
      for (std::size_t p = 0; p < pick.size(); ++p) file[choices.open[p].offset] = choices.open[p].values[pick[p]];
      if (bitwise_crc(file) == bitwise_crc(good)) want.insert(file);
      // The first position advances; one that runs out wraps to 0 and carries into the next. Two
      // positions of 2 and 3 values give 00, 10, 01, 11, 02, 12, then the carry leaves the last
      // position and the loop ends.
      std::size_t p = 0;
      while (p < pick.size() && ++pick[p] == choices.open[p].values.size()) pick[p++] = 0;
      if (p == pick.size()) break;
    }

    const std::vector<Choice> list = choices_of(choices);
    const std::vector<std::uint32_t> terms = choice_terms(choices, list, n);
    const ChoiceSystem system(terms, bitwise_crc(base) ^ bitwise_crc(good));
    std::set<std::vector<std::uint8_t>> got;
    system.for_each_solution([&](std::span<const std::size_t> taken) {
      // The linear system does not know that the values of one position exclude each other, so a
      // solution may take two of them; mend_of drops it.
      if (auto mend = mend_of(choices, list, taken)) {
        EXPECT_TRUE(got.insert(crcmend::apply(*mend, base)).second);
      }
      return true;
    });
    EXPECT_EQ(got, want);
    with_good += want.count(good) != 0;
  }
  EXPECT_GT(with_good, 40);  // most rounds can be mended at all
}

TEST(DescribeChoice, NamesTheFirstDumpHoldingEachByteOrSumsUp) {
  std::vector<std::uint8_t> base(4000, 0);
  DumpChoices dumps;
  dumps.open = {{100, {0x00, 0x41}, {0, 1}}, {2000, {0x00, 0x7f}, {0, 2}}, {3000, {0x00, 0x10, 0x20}, {0, 1, 3}}};
  const auto mend = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return chosen_bytes(MendClass::Dumps, {{100, a}, {2000, b}, {3000, c}});
  };
  EXPECT_EQ(describe_choice(dumps, mend(0x41, 0, 0x20), base),
            "take byte 100 from dump 2 (0x41), byte 2000 from dump 1 (0x00) and byte 3000 from dump 4 (0x20)");
  EXPECT_EQ(describe_choice(DumpChoices{}, chosen_bytes(MendClass::Dumps, {}), base), "take the bytes most dumps agree on");

  DumpChoices many;
  std::vector<ByteFix> fixes;
  for (std::uint64_t at = 10; at < 20; ++at) {
    many.open.push_back({at, {0x00, 0x01}, {0, 2}});
    // Offsets 12, 15 and 18 get mask 1, the value dump 3 is the first to hold; the other seven
    // keep the base's 0.
    fixes.push_back({at, static_cast<std::uint8_t>(at % 3 == 0)});
  }
  EXPECT_EQ(describe_choice(many, chosen_bytes(MendClass::Dumps, fixes), base),
            "take 7 bytes from dump 1 and 3 from dump 3, at bytes 10 to 19");
}

}  // namespace
}  // namespace crcmend
