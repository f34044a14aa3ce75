/*
 * Checks that the CRC-32 of a missing prefix or suffix can be computed from the target's CRC-32
 * and the part at hand. Expected values come from hashing the missing part directly, from fixed
 * constants, or from running the arithmetic forward and back. The lower tests take the one-bit
 * inverse matrix and its powers on their own, so a failure there points below prefix_crc.
 */
#include "crc32/trim.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "common/testing/bytes.h"
#include "crc32/crc32.h"

namespace crc32 {
namespace {

using testing_support::bytes_of;

TEST(CrcTrim, WorkedExampleOfTheDigits) {
  EXPECT_EQ(crc32_of(bytes_of("1234")), 0x9BE3E0A3u);
  EXPECT_EQ(crc32_of(bytes_of("56789")), 0x131DA070u);
  EXPECT_EQ(prefix_crc(bytes_of("56789"), 0xCBF43926), 0x9BE3E0A3u);
  EXPECT_EQ(suffix_crc(bytes_of("1234"), 9, 0xCBF43926), 0x131DA070u);
}

// The split runs from 0 to 300 inclusive, so each side is empty once and the early returns for a
// zero length are covered too.
TEST(CrcTrim, RecoversEitherSideAtEverySplit) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> target(300);
  for (auto& b : target) b = static_cast<std::uint8_t>(rng());
  const std::uint32_t target_crc = crc32_of(target);
  const std::span<const std::uint8_t> all(target);
  for (std::size_t split = 0; split <= target.size(); ++split) {
    SCOPED_TRACE(split);
    const auto head = all.first(split), tail = all.subspan(split);
    EXPECT_EQ(prefix_crc(tail, target_crc), crc32_of(head));
    EXPECT_EQ(suffix_crc(head, target.size(), target_crc), crc32_of(tail));
  }
}

TEST(CrcTrim, EdgeCasesOfEmptyParts) {
  EXPECT_EQ(prefix_crc({}, 0xDEADBEEF), 0xDEADBEEFu);
  // The length alone decides this: with 3 of 3 bytes present the answer is 0, and the target CRC
  // is not compared with that of abc.
  EXPECT_EQ(suffix_crc(bytes_of("abc"), 3, 0xDEADBEEF), 0u);  // nothing missing
}

TEST(CrcTrimDeathTest, SuffixLongerThanTargetIsAProgrammingError) {
  EXPECT_DEATH((void)suffix_crc(bytes_of("abcd"), 3, 0), "assertion failed: prefix_size <= target_size");
}

TEST(UnshiftBitMatrix, IsTheInverseOfOneZeroBit) {
  EXPECT_EQ(UNSHIFT_BIT_MATRIX[0], 0xDB710641u);
  // Bit 30 just moves up to bit 31. Only bit 31, word 0 above, falls off the top and brings in the
  // constant.
  EXPECT_EQ(UNSHIFT_BIT_MATRIX[1], 0x80000000u);
  EXPECT_EQ(UNSHIFT_BIT_MATRIX[31], 0x00000002u);
  std::mt19937 rng(1);
  for (int i = 0; i < 10000; ++i) {
    const std::uint32_t x = rng();
    EXPECT_EQ(mat_apply(UNSHIFT_BIT_MATRIX, crc_shift_bit(x)), x);
  }
}

TEST(UnextendByMatrices, UndoesFeedingZerosForHugeCounts) {
  // The small counts take both exits of the two-bits-per-pass loop: 1 leaves at the first, 2 and 3
  // at the second, 4 and 5 after another pass. The last count sets all 64 bits.
  const std::uint64_t counts[] = {1, 2, 3, 4, 5, 255, 0xFFFFFFFFull, 0x100000000ull,
                                  (1ull << 63) + 5, ~0ull};
  for (std::uint64_t n : counts) {
    SCOPED_TRACE(n);
    for (std::uint32_t x : {0x00000001u, 0xCBF43926u, 0xFFFFFFFFu}) {
      const auto fed = static_cast<std::uint32_t>(extend_by_zeros(Register{x}, n));
      EXPECT_EQ(unextend_by_matrices(fed, n), x);
      EXPECT_EQ(unextend_by_matrices(x, n), static_cast<std::uint32_t>(unextend_by_zeros(Register{x}, n)));
    }
  }
  // The one-byte inverse maps crc(A || 0) XOR crc(0) back to crc(A).
  const std::uint8_t with_zero[] = {'a', 'b', 0};
  const std::uint8_t zero = 0;
  EXPECT_EQ(unextend_by_matrices(crc32_of(with_zero) ^ crc32_of({&zero, 1}), 1), crc32_of(bytes_of("ab")));
}

TEST(CrcTrim, PrefixCrcIgnoresHowManyBytesAreMissing) {
  // The same tail after prefixes of different lengths but equal CRC: build
  // two prefixes, then their targets; prefix_crc only sees the tail.
  const std::string_view tail = "tail bytes";
  for (std::string_view head : {"x", "a much longer head than that"}) {
    Crc32Hasher h;
    h.update(bytes_of(head));
    h.update(bytes_of(tail));
    EXPECT_EQ(prefix_crc(bytes_of(tail), h.crc()), crc32_of(bytes_of(head)));
  }
}

TEST(CrcTrim, SuffixCrcOverHugeMissingLengths) {
  // crc(P || S) through the hasher for a huge unseen S, then back out.
  const std::uint64_t missing = (1ull << 40) + 17;
  const std::uint32_t s_crc = 0x12345678;
  Crc32Hasher whole;
  whole.update(bytes_of("known prefix"));
  whole.combine(Crc32Hasher::with_crc_and_length(s_crc, missing));
  // 12 is the length of the known prefix. suffix_crc XORs in the same shifted prefix term as the
  // combine above, which cancels it and leaves s_crc, so any 32-bit value would do there.
  EXPECT_EQ(suffix_crc(bytes_of("known prefix"), 12 + missing, whole.crc()), s_crc);
}

}  // namespace
}  // namespace crc32
