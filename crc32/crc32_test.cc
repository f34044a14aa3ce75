/*
 * Checks the CRC-32 library against slower, independent computations and a few fixed constants.
 * Strings short enough to build are hashed bit by bit with slow_crc, while zero counts up to 2^64
 * - 1 are compared with the matrix oracle. The algebraic tests then require extending,
 * unextending, concatenating and removing a prefix to agree with one another. Values move between
 * two forms, the finished CRC and the raw register, which are bitwise complements, so the wrapper
 * type picks which form a call works on.
 */
#include "crc32/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "common/testing/bytes.h"
#include "crc32/testing/matrix_oracle.h"

namespace crc32 {
namespace {

using testing::zeros_by_matrix;
using testing_support::byte_vector;
using testing_support::bytes_of;

// Bit by bit, straight from the definition; shares nothing with zlib.
std::uint32_t slow_crc(std::span<const std::uint8_t> bytes) {
  // The register starts at all ones and is complemented on return, so an empty input gives
  // ~0xFFFFFFFF = 0.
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
  // Byte 0x80 reaches the low bit after seven plain shifts, and the eighth shifts that bit out and
  // leaves the polynomial itself.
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
  // By hand: (0xFFFFFFFF >> 8) ^ crc_table[255] = 0x00FFFFFF ^ 0x2D02EF8D = 0x2DFD1072, whose
  // complement is 0xD202EF8D.
  EXPECT_EQ(crc32_of({&zero, 1}), 0xD202EF8Du);
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  EXPECT_EQ(crc32_of(data), slow_crc(data));
}

TEST(Extend, AgreesWithDefinitionAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> data(5000);
  // Without the i >> 7 term the bytes would repeat every 256 positions, and a mix-up between
  // blocks that far apart could go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  const std::span<const std::uint8_t> all(data);
  // Nine consecutive starts cover every address modulo 8, and length 0 is included at each of
  // them.
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t len = 0; len < 300; ++len) {
      ASSERT_EQ(crc32_of(all.subspan(start, len)), slow_crc(all.subspan(start, len))) << start << " " << len;
    }
  }
  EXPECT_EQ(static_cast<std::uint32_t>(extend(Crc{crc32_of(all.first(1234))}, all.subspan(1234))), slow_crc(all));
}

// Z^n on a plain value, through the library.
std::uint32_t extended(std::uint32_t v, std::uint64_t n) {
  return static_cast<std::uint32_t>(extend_by_zeros(Register{v}, n));
}

// x has order 2^32 - 1 in the field Z works in, so extending by any multiple
// of it changes nothing: every bit of the length matters, the top two
// included.
TEST(ExtendByZeros, RepeatsWithTheOrderOfX) {
  const std::uint64_t order = 0xFFFFFFFF;
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{64}, std::uint64_t{1} << 24,
                                std::uint64_t{123456789}}) {
    for (std::uint32_t v : {0u, 1u, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
      // The last k is the largest for which k * order + n still fits in 64 bits. For n = 0 it is
      // 2^32 + 1, and the product is exactly UINT64_MAX.
      for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{3} << 28, (UINT64_MAX - n) / order}) {
        EXPECT_EQ(extended(v, k * order + n), extended(v, n)) << n << " " << v << " " << k;
      }
    }
  }
}

// The table's two uses of the identity, against whole strings at every
// split, and against concat for lengths no string here reaches.
TEST(ZeroExtendTable, ConcatAndRemovePrefixAgreeWithTheIdentity) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog";
  const Crc whole{slow_crc(bytes_of(text))};
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    const Crc a{slow_crc(bytes_of(text.substr(0, split)))};
    const Crc b{slow_crc(bytes_of(text.substr(split)))};
    // The table is built for the length of the suffix b, not of the prefix, because concatenation
    // carries a's CRC past b's bytes.
    const ZeroExtendTable table(text.size() - split);
    EXPECT_EQ(table.concat(a, b), whole);
    EXPECT_EQ(table.remove_prefix(whole, a), b);
  }
  for (const std::uint64_t n : {std::uint64_t{1} << 24, std::uint64_t{123456789}, std::uint64_t{0xFFFFFFFF},
                                std::uint64_t{1} << 32, (std::uint64_t{1} << 63) + 5}) {
    const ZeroExtendTable table(n);
    for (const std::uint32_t v : {0u, 1u, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
      SCOPED_TRACE(::testing::Message() << n << " " << v);
      // No string with this CRC is needed: the identity holds for any 32-bit b, so an arbitrary
      // value will do.
      const Crc b{0x9BE3E0A3};
      EXPECT_EQ(table.concat(Crc{v}, b), concat(Crc{v}, b, n));
      EXPECT_EQ(table.remove_prefix(concat(Crc{v}, b, n), Crc{v}), b);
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
  // An empty string's CRC is 0, so this pair is deliberately inconsistent. Folding it in by XOR
  // would flip every bit of 0x12345678; the test requires a right side of length 0 to leave the
  // CRC alone whatever value it carries.
  h.combine(Crc32Hasher::with_crc_and_length(0xFFFFFFFF, 0));
  EXPECT_EQ(h.crc(), 0x12345678u);
  EXPECT_EQ(h.length(), 9u);
}

TEST(ExtendByZeros, AgreesWithMatricesAndUndoesItselfOverHugeCounts) {
  const std::uint64_t counts[] = {0, 1, 7, 0xFFFFFFFFull, 0x100000000ull,
                                  (1ull << 62) + 3, (1ull << 63) + 5, ~0ull};
  const std::uint32_t x = 0xA5C3F00D;
  for (std::uint64_t a : counts) {
    SCOPED_TRACE(a);
    EXPECT_EQ(extended(x, a), zeros_by_matrix(x, a));
    EXPECT_EQ(unextend_by_zeros(extend_by_zeros(Register{x}, a), a), Register{x});
    EXPECT_EQ(extend_by_zeros(unextend_by_zeros(Crc{x}, a), a), Crc{x});
    for (std::uint64_t b : {std::uint64_t{1}, std::uint64_t{1000003}, std::uint64_t{1} << 40}) {
      // A wrapped sum would name a different operation. For a = 2^64 - 1 and b = 1 it is 0, the
      // identity, whereas the two extensions in turn amount to one zero byte, since a is a
      // multiple of 2^32 - 1.
      if (a + b < a) continue;  // the sum would wrap
      EXPECT_EQ(extended(extended(x, a), b), extended(x, a + b));
    }
  }
  // One zero byte by hand.
  EXPECT_EQ(extended(x, 1), crc_reg_byte(x, 0));
}

TEST(ExtendByZeros, IsTheCrcOfTheStringWithZerosAppended) {
  const std::vector<std::uint8_t> text = byte_vector("zero fill follows");
  for (std::size_t n : {0, 1, 3, 64, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> padded = text;
    padded.resize(text.size() + n, 0);
    EXPECT_EQ(extend_by_zeros(Crc{slow_crc(text)}, n), Crc{slow_crc(padded)});
    EXPECT_EQ(unextend_by_zeros(Crc{slow_crc(padded)}, n), Crc{slow_crc(text)});
    // The same extension done on the raw register must match the Crc overload once converted back,
    // which ties the two forms together.
    EXPECT_EQ(to_crc(extend_by_zeros(to_register(Crc{slow_crc(text)}), n)), Crc{slow_crc(padded)});
  }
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
  // UINT64_MAX = (2^32 - 1)(2^32 + 1) is a whole number of periods, so the register returns to all
  // ones and the expected CRC is 0, as for an empty run.
  std::vector<std::uint64_t> lengths = {UINT64_MAX, 1ull << 63, (1ull << 63) + 12345, 0xFFFFFFFF};
  // The random shift spreads the lengths over every magnitude, down to 0 or 1 for a shift of 63;
  // unshifted draws would nearly all be huge.
  for (int i = 0; i < 2000; ++i) lengths.push_back(rng() >> (rng() % 64));
  // The register starts at all ones; n zero bytes carry it through Z^n.
  for (const std::uint64_t n : lengths) ASSERT_EQ(zero_run(n).crc(), ~zeros_by_matrix(0xFFFFFFFF, n)) << n;
}

}  // namespace
}  // namespace crc32
