#include "crcmend/src/logs.h"

#include <gtest/gtest.h>

#include <random>

#include "crc32/gf32.h"

namespace crcmend {
namespace {

// Against the library's own logarithm, which takes another road (a small
// logarithm per prime factor), and against the power itself: elements of
// the small subgroups, where one residue is 0, and random ones.
TEST(FieldLogs, AgreeWithByteLog) {
  const FieldLogs& logs = FieldLogs::shared();
  EXPECT_EQ(logs.byte_log(0), std::nullopt);
  std::vector<std::uint32_t> elements = {crc32::GF_ONE, crc32::GF_ONE >> 8, crc32::GF_ONE >> 1,
                                         crc32::gf_x8n(65535), crc32::gf_x8n(65537), crc32::gf_x8n(crc32::GF_ORDER - 1)};
  std::mt19937 rng(5);
  for (int k = 0; k < 200; ++k) elements.push_back(static_cast<std::uint32_t>(rng()) | 1);
  for (const std::uint32_t c : elements) {
    SCOPED_TRACE(c);
    const auto k = logs.byte_log(c);
    ASSERT_TRUE(k.has_value());
    EXPECT_LT(*k, crc32::GF_ORDER);
    EXPECT_EQ(crc32::gf_x8n(*k), c);
    EXPECT_EQ(*k, *crc32::byte_log(c));
    EXPECT_EQ(crc32::gf_pow(crc32::GF_ONE >> 1, *logs.bit_log(c)), c);
  }
}

}  // namespace
}  // namespace crcmend
