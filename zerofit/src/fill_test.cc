#include "zerofit/src/fill.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zerofit {
namespace {

std::uint32_t crc_of(const std::vector<std::uint8_t>& bytes) { return crc32::crc32_of(bytes); }

TEST(ParseFill, TakesTwoHexDigitsOfTheTwoFills) {
  struct Case {
    const char* text;
    std::optional<Fill> want;
  };
  const Case cases[] = {{"00", Fill::Zeros}, {"ff", Fill::Ones}, {"FF", Fill::Ones}, {"fF", Fill::Ones},
                        {"0", std::nullopt}, {"000", std::nullopt}, {"fff", std::nullopt},
                        {"0xff", std::nullopt}, {"", std::nullopt}, {"f0", std::nullopt}, {"255", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_fill(c.text), c.want);
  }
}

// Against strings built and hashed: fill appended to strings of every
// kind, and every byte of a string complemented.
TEST(FillAlgebra, AgreesWithStringsBuiltAndHashed) {
  std::mt19937 rng(8);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> a(rng() % 50);
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    const std::uint64_t n = round < 100 ? static_cast<std::uint64_t>(round) : rng() % 5000;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", n " << n);
    for (const Fill fill : {Fill::Zeros, Fill::Ones}) {
      std::vector<std::uint8_t> filled = a;
      filled.resize(a.size() + n, static_cast<std::uint8_t>(fill));
      EXPECT_EQ(static_cast<std::uint32_t>(extend_by_fill(crc32::Crc{crc_of(a)}, fill, n)), crc_of(filled));
    }
    std::vector<std::uint8_t> complemented = a;
    for (auto& b : complemented) b = static_cast<std::uint8_t>(~b);
    EXPECT_EQ(complemented_crc(crc_of(a), a.size()), crc_of(complemented));
  }
}

// Counts no buffer holds, through an oracle of its own: n bytes 0xFF built
// up by doubling from the CRC-32 of one, by the concatenation identity.
TEST(FillAlgebra, RunsOfOnesBeyondMemory) {
  const auto ones_by_doubling = [](std::uint64_t n) {
    crc32::Crc32Hasher run = crc32::Crc32Hasher::with_crc_and_length(crc_of({0xFF}), 1), whole;
    for (; n != 0; n >>= 1) {
      if (n & 1) whole.combine(run);
      const crc32::Crc32Hasher half = run;
      run.combine(half);
    }
    return whole.crc();
  };
  for (const std::uint64_t n : {std::uint64_t{4294967295}, std::uint64_t{4294967296},
                                (std::uint64_t{1} << 63) + 5, UINT64_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(static_cast<std::uint32_t>(extend_by_fill(crc32::Crc{0}, Fill::Ones, n)), ones_by_doubling(n));
    // Complementing n bytes 0xFF gives n zeros, and back.
    EXPECT_EQ(complemented_crc(ones_by_doubling(n), n), crc32::zero_run(n).crc());
    EXPECT_EQ(complemented_crc(crc32::zero_run(n).crc(), n), ones_by_doubling(n));
  }
}

}  // namespace
}  // namespace zerofit
