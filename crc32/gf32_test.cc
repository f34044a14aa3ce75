#include "crc32_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "crc32.h"

namespace zerofit {
namespace {

// Field elements the plain way, to check the reflected arithmetic against:
// bit i is the coefficient of x^i, products reduced by long division.
constexpr std::uint64_t P_NORMAL = 0x104C11DB7;

std::uint32_t reverse_bits(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}

std::uint32_t plain_mul(std::uint32_t a_reflected, std::uint32_t b_reflected) {
  const std::uint64_t a = reverse_bits(a_reflected);
  const std::uint64_t b = reverse_bits(b_reflected);
  std::uint64_t product = 0;
  for (int i = 0; i < 32; ++i) {
    if ((a >> i) & 1) product ^= b << i;
  }
  for (int i = 62; i >= 32; --i) {
    if ((product >> i) & 1) product ^= P_NORMAL << (i - 32);
  }
  return reverse_bits(static_cast<std::uint32_t>(product));
}

TEST(GfArithmetic, AgreesWithPlainPolynomialProducts) {
  std::mt19937 rng(7);
  const std::uint32_t edges[] = {0, 1, GF_ONE, GF_ONE >> 1, 0xFFFFFFFF, common::CRC32_POLY};
  for (const std::uint32_t a : edges) {
    for (const std::uint32_t b : edges) {
      EXPECT_EQ(gf_mul(a, b), plain_mul(a, b)) << a << " " << b;
    }
  }
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t a = rng(), b = rng();
    ASSERT_EQ(gf_mul(a, b), plain_mul(a, b)) << a << " " << b;
    if (a != 0) {
      ASSERT_EQ(gf_mul(a, gf_inv(a)), GF_ONE) << a;
    }
  }
  // x has order exactly 2^32 - 1: x^N = 1, and x^(N/q) != 1 for each prime q of N.
  EXPECT_EQ(gf_pow(GF_ONE >> 1, GF_ORDER), GF_ONE);
  for (const std::uint64_t q : {3, 5, 17, 257, 65537}) EXPECT_NE(gf_pow(GF_ONE >> 1, GF_ORDER / q), GF_ONE);
}

TEST(ByteLog, InvertsZeroBytesThroughTheRegister) {
  // crc_zero_shift (zlib's own arithmetic) gives x^(8k) independently.
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> ks = {0, 1, 2, 3, 5, 17, 257, 65536, 65537, GF_ORDER - 1, GF_ORDER / 2};
  for (int i = 0; i < 2000; ++i) ks.push_back(rng() % GF_ORDER);
  for (const std::uint64_t k : ks) {
    const std::uint32_t c = common::crc_zero_shift(GF_ONE, k);
    ASSERT_EQ(byte_log(c), k) << k;
  }
  EXPECT_EQ(byte_log(0), std::nullopt);
}

TEST(MatchingPlacements, ProgressionsAndDegenerateCases) {
  const std::uint32_t core_reg = 0x12345678;
  const auto image_reg_at = [&](std::uint64_t k) { return common::crc_zero_shift(core_reg, k); };
  struct Case {
    const char* what;
    std::uint32_t core_reg, image_reg;
    std::uint64_t max_k;
    std::uint64_t first, step, count;  // count 0: first and step not compared
  };
  const Case cases[] = {
      {"one solution", core_reg, image_reg_at(40), 100, 40, GF_ORDER, 1},
      {"solution at max_k", core_reg, image_reg_at(100), 100, 100, GF_ORDER, 1},
      {"solution at 0", core_reg, core_reg, 0, 0, GF_ORDER, 1},
      {"solution past max_k", core_reg, image_reg_at(101), 100, 0, 0, 0},
      {"repeats every 2^32 - 1", core_reg, image_reg_at(7), 3 * GF_ORDER + 7, 7, GF_ORDER, 4},
      {"last repeat just out of reach", core_reg, image_reg_at(7), 3 * GF_ORDER + 6, 7, GF_ORDER, 3},
      {"image register 0 is out of reach", core_reg, 0, UINT64_MAX - 1, 0, 0, 0},
      {"core register 0: all", 0, 0, 1000, 0, 1, 1001},
      {"core register 0: none", 0, 5, 1000, 0, 0, 0},
      {"core register 0: all of a huge image", 0, 0, UINT64_MAX - 1, 0, 1, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Placements got = matching_placements(c.core_reg, c.image_reg, c.max_k);
    EXPECT_EQ(got.count, c.count);
    if (c.count != 0) {
      EXPECT_EQ(got.first, c.first);
      EXPECT_EQ(got.step, c.step);
    }
  }
}

}  // namespace
}  // namespace zerofit
