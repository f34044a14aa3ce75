#include "crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace common {
namespace {

using testing_support::bytes_of;

// Bit by bit, straight from the definition; shares nothing with zlib.
std::uint32_t slow_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = 0xFFFFFFFF;
  for (std::uint8_t b : bytes) {
    reg ^= b;
    for (int i = 0; i < 8; ++i) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320 : 0);
  }
  return ~reg;
}

TEST(CrcTable, HasKnownEntriesAndIsLinear) {
  EXPECT_EQ(crc_table[0], 0u);
  EXPECT_EQ(crc_table[1], 0x77073096u);
  EXPECT_EQ(crc_table[128], 0xEDB88320u);
  EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
  for (unsigned a = 0; a < 256; a += 7) {
    for (unsigned b = 0; b < 256; b += 5) {
      EXPECT_EQ(crc_table[a ^ b], crc_table[a] ^ crc_table[b]);
    }
  }
}

TEST(Crc32Of, MatchesDefinition) {
  EXPECT_EQ(crc32_of(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_of({}), 0u);
  const std::uint8_t zero = 0;
  EXPECT_EQ(crc32_of({&zero, 1}), 0xD202EF8Du);
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  EXPECT_EQ(crc32_of(data), slow_crc(data));
}

TEST(Crc32Update, AgreesWithDefinitionAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  const std::span<const std::uint8_t> all(data);
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t len = 0; len < 300; ++len) {
      ASSERT_EQ(crc32_of(all.subspan(start, len)), slow_crc(all.subspan(start, len))) << start << " " << len;
    }
  }
  EXPECT_EQ(crc32_update(crc32_of(all.first(1234)), all.subspan(1234)), slow_crc(all));
}

// x has order 2^32 - 1 in the field Z works in, so a shift by any multiple
// of it is no shift: every bit of the length matters, the top two included.
TEST(ZeroShift, TableAndRepeatsAgreeWithTheShift) {
  const std::uint64_t order = 0xFFFFFFFF;
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{64}, std::uint64_t{1} << 24,
                                std::uint64_t{123456789}}) {
    const ZeroShiftTable table(n);
    for (std::uint32_t v : {0u, 1u, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
      EXPECT_EQ(table(v), crc_zero_shift(v, n)) << n << " " << v;
      for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{3} << 28, (UINT64_MAX - n) / order}) {
        EXPECT_EQ(crc_zero_shift(v, k * order + n), crc_zero_shift(v, n)) << n << " " << v << " " << k;
      }
    }
  }
}

TEST(Crc32Hasher, UpdateAndCombineAgreeWithWholeStringAtEverySplit) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog";
  const std::uint32_t whole = slow_crc(bytes_of(text));
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    Crc32Hasher updated;
    updated.update(bytes_of(text.substr(0, split)));
    updated.update(bytes_of(text.substr(split)));
    EXPECT_EQ(updated.crc(), whole);

    Crc32Hasher combined = Crc32Hasher::with_crc_and_length(slow_crc(bytes_of(text.substr(0, split))), split);
    combined.combine(Crc32Hasher::with_crc_and_length(slow_crc(bytes_of(text.substr(split))),
                                                      text.size() - split));
    EXPECT_EQ(combined.crc(), whole);
    EXPECT_EQ(combined.length(), text.size());
  }
}

TEST(Crc32Hasher, CombineWithEmptyKeepsCrc) {
  Crc32Hasher h = Crc32Hasher::with_crc_and_length(0x12345678, 9);
  h.combine(Crc32Hasher::with_crc_and_length(0xFFFFFFFF, 0));
  EXPECT_EQ(h.crc(), 0x12345678u);
  EXPECT_EQ(h.length(), 9u);
}

TEST(CrcZeroShift, AddsUpOverHugeCounts) {
  const std::uint64_t counts[] = {0, 1, 7, 0xFFFFFFFFull, 0x100000000ull,
                                  (1ull << 62) + 3, (1ull << 63) + 5, ~0ull};
  for (std::uint64_t a : counts) {
    for (std::uint64_t b : {std::uint64_t{1}, std::uint64_t{1000003}, std::uint64_t{1} << 40}) {
      SCOPED_TRACE(a);
      const std::uint32_t x = 0xA5C3F00D;
      if (a + b < a) continue;  // the sum would wrap
      EXPECT_EQ(crc_zero_shift(crc_zero_shift(x, a), b), crc_zero_shift(x, a + b));
    }
  }
  // One zero byte by hand.
  std::uint32_t reg = 0xA5C3F00D;
  reg = crc_reg_byte(reg, 0);
  EXPECT_EQ(crc_zero_shift(0xA5C3F00D, 1), reg);
}

// The doubling loop zero_run replaced: a one-byte zero block doubled over
// the bits of n, combined where a bit is set. The oracle for every length.
Crc32Hasher zero_run_by_doubling(std::uint64_t n) {
  constexpr std::uint8_t ZERO = 0;
  std::uint32_t block_crc = crc32_of({&ZERO, 1});
  Crc32Hasher acc;
  for (int k = 0; k < 64; ++k) {
    const std::uint64_t block_len = std::uint64_t{1} << k;
    Crc32Hasher block = Crc32Hasher::with_crc_and_length(block_crc, block_len);
    if (n & block_len) {
      acc.combine(block);
    } else if (block_len > n) {
      break;
    }
    if (k < 63) {
      const Crc32Hasher copy = block;
      block.combine(copy);
      block_crc = block.crc();
    }
  }
  return acc;
}

TEST(ZeroRun, StandsForThatManyZeroBytes) {
  for (std::uint64_t n : {0, 1, 2, 3, 6, 255, 4096, 100000}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> zeros(n);
    const Crc32Hasher run = zero_run(n);
    EXPECT_EQ(run.crc(), slow_crc(zeros));
    EXPECT_EQ(run.length(), n);
  }
  EXPECT_EQ(zero_run(6).crc(), 0xB1C2A1A3u);
  std::mt19937_64 rng(13);
  std::vector<std::uint64_t> lengths = {UINT64_MAX, 1ull << 63, (1ull << 63) + 12345, 0xFFFFFFFF};
  for (int i = 0; i < 2000; ++i) lengths.push_back(rng() >> (rng() % 64));
  for (const std::uint64_t n : lengths) ASSERT_EQ(zero_run(n).crc(), zero_run_by_doubling(n).crc()) << n;
}

}  // namespace
}  // namespace common
