/*
 * Holds the two-flip and three-flip searches against brute force: a random file is damaged, the
 * syndrome is the XOR of the damaged and the good CRC, and the files the candidates yield must
 * equal those found by flipping each allowed combination and hashing the result. A larger file is
 * checked only for its known pair and a plausible number of candidates. The generators have fixed
 * seeds.
 */
#include "crcmend/src/bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "crcmend/src/chance.h"
#include "crcmend/src/oracle_test.h"
#include "crcmend/src/search.h"

namespace crcmend {
namespace {

using testing::bitwise_crc;
using testing::random_bytes;

// Candidates are compared by the file they produce. The set drops duplicates, so the tests also
// compare the counts.
std::set<std::vector<std::uint8_t>> files_of(const std::vector<Mend>& mends, std::span<const std::uint8_t> bytes) {
  std::set<std::vector<std::uint8_t>> files;
  for (const Mend& mend : mends) files.insert(crcmend::apply(mend, bytes));
  return files;
}

// Bit p is bit p % 8 of byte p / 8, counted from the lowest, the same numbering as fix_of_bit in
// bits.cc.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> bytes, std::initializer_list<std::size_t> bits) {
  for (const std::size_t p : bits) bytes[p / 8] ^= static_cast<std::uint8_t>(1u << (p % 8));
  return bytes;
}

// Every pair of bits at least 16 apart, built and hashed, for damage of two
// bits, of one, of a burst: the table finds exactly those files.
TEST(TwoBitMends, FindExactlyTheBruteForceSet) {
  std::mt19937 rng(5);
  // One or two bytes put bits at most 15 apart, so there the search must find nothing; 3 is the
  // first length that has a pair.
  for (const std::size_t n : {1u, 2u, 3u, 64u}) {
    const auto good = random_bytes(n, rng);
    const std::size_t bits = 8 * n;
    for (const auto& damage : std::vector<std::vector<std::size_t>>{{0, bits - 1}, {3}, {bits / 2, bits / 2 + 1}}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " damage at " << damage[0]);
      std::vector<std::uint8_t> damaged = good;
      for (const std::size_t p : damage) damaged = flipped(damaged, {p});
      if (damaged == good) continue;
      const std::uint32_t target = bitwise_crc(good);
      std::set<std::vector<std::uint8_t>> want;
      for (std::size_t p1 = 0; p1 < bits; ++p1) {
        for (std::size_t p2 = p1 + SCATTERED_SPAN; p2 < bits; ++p2) {
          auto file = flipped(damaged, {p1, p2});
          if (bitwise_crc(file) == target) want.insert(file);
        }
      }
      const auto mends = two_bit_mends(n, bitwise_crc(damaged) ^ target);
      EXPECT_EQ(files_of(mends, damaged), want);
      EXPECT_EQ(mends.size(), want.size());
      // The good file must be among the results only when the damage is itself such a pair: bits 0
      // and 23 for n = 3, but not 0 and 15 for n = 2.
      if (damage.size() == 2 && damage[1] - damage[0] >= SCATTERED_SPAN) {
        EXPECT_EQ(want.count(good), 1u);
      }
    }
  }
}

// A 256 KiB file with bits flipped at its two ends: the pair is among the
// candidates, and their number is near what chance_candidates says.
TEST(TwoBitMends, FindAPairInALargeFileAmongTheExpectedChanceOnes) {
  std::mt19937 rng(6);
  const std::size_t n = 1 << 18;
  const auto good = random_bytes(n, rng);
  const auto damaged = flipped(good, {5, 8 * n - 2});
  const auto mends = two_bit_mends(n, bitwise_crc(damaged) ^ bitwise_crc(good));
  // Bit 5 is mask 0x20 in byte 0; bit 8n - 2 is bit 6 of the last byte, mask 0x40.
  const ByteFix want[] = {{0, 0x20}, {n - 1, 0x40}};
  EXPECT_TRUE(std::any_of(mends.begin(), mends.end(), [&](const Mend& m) {
    return std::equal(m.changes().begin(), m.changes().end(), std::begin(want), std::end(want));
  }));
  // 2^21 bits make about 2^41 pairs, and a 32-bit CRC matches by chance once in 2^32, so some 512
  // are to be expected, with a tolerance near 136.
  const double expected = chance_candidates(MendClass::TwoBits, n);
  EXPECT_NEAR(static_cast<double>(mends.size()), expected, 6 * std::sqrt(expected));
}

TEST(ThreeBitMends, FindExactlyTheBruteForceSet) {
  std::mt19937 rng(7);
  for (const std::size_t n : {3u, 12u}) {
    SCOPED_TRACE(n);
    const auto good = random_bytes(n, rng);
    const std::size_t bits = 8 * n;
    // Bits 0 and 1 are neighbours on purpose: only the first and last flip must be SCATTERED_SPAN
    // apart.
    const auto damaged = flipped(good, {0, 1, bits - 1});
    const std::uint32_t target = bitwise_crc(good);
    std::set<std::vector<std::uint8_t>> want;
    for (std::size_t p1 = 0; p1 < bits; ++p1) {
      for (std::size_t p2 = p1 + 1; p2 < bits; ++p2) {
        for (std::size_t p3 = std::max<std::size_t>(p2 + 1, p1 + SCATTERED_SPAN); p3 < bits; ++p3) {
          auto file = flipped(damaged, {p1, p2, p3});
          if (bitwise_crc(file) == target) want.insert(file);
        }
      }
    }
    // This limit cannot be reached: 12 bytes have 96 bits, which make 142880 triples.
    const auto mends = three_bit_mends(n, bitwise_crc(damaged) ^ target, 1000000);
    ASSERT_TRUE(mends);
    EXPECT_EQ(files_of(*mends, damaged), want);
    EXPECT_EQ(mends->size(), want.size());
    EXPECT_EQ(want.count(good), 1u);
    // Past its limit the search gives up rather than grow without bound.
    if (!want.empty()) {
      // One below the true count, so the last find exceeds the limit.
      EXPECT_FALSE(three_bit_mends(n, bitwise_crc(damaged) ^ target, want.size() - 1));
    }
  }
}

}  // namespace
}  // namespace crcmend
