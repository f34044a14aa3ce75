#include "crc32/gf32.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "crc32/testing/matrix_oracle.h"

namespace crc32 {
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
  const std::uint32_t edges[] = {0, 1, GF_ONE, GF_ONE >> 1, 0xFFFFFFFF, CRC32_POLY};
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
  // The bit matrices give x^(8k) independently.
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> ks = {0, 1, 2, 3, 5, 17, 257, 65536, 65537, GF_ORDER - 1, GF_ORDER / 2};
  for (int i = 0; i < 2000; ++i) ks.push_back(rng() % GF_ORDER);
  for (const std::uint64_t k : ks) {
    const std::uint32_t c = testing::zeros_by_matrix(GF_ONE, k);
    ASSERT_EQ(gf_x8n(k), c) << k;
    ASSERT_EQ(byte_log(c), k) << k;
  }
  EXPECT_EQ(byte_log(0), std::nullopt);
}

}  // namespace
}  // namespace crc32
