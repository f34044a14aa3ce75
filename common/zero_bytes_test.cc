/*
 * Checks the count of trailing zeros for lengths just below, at and above 4096, where counting
 * passes from one chunk to the next.
 */
#include "common/zero_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace common {
namespace {

TEST(TrailingZeros, CountsFromTheEndAcrossChunks) {
  for (const std::size_t len : {0, 1, 4095, 4096, 4097, 10000}) {
    for (const std::size_t zeros : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, len}) {
      if (zeros > len) continue;
      // The filler is not zero, so the count must stop exactly where the zeros begin.
      std::string bytes(len, 'x');
      std::fill(bytes.end() - static_cast<std::ptrdiff_t>(zeros), bytes.end(), '\0');
      const std::span view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      EXPECT_EQ(trailing_zeros(view), zeros) << len << " " << zeros;
    }
  }
}

}  // namespace
}  // namespace common
