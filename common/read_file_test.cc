#include "read_file.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace common {
namespace {

TEST(ReadToEnd, ReadsWholeFilesAndReportsDirectories) {
  auto self = open_for_reading("/proc/self/cmdline");  // length 0 in stat, content not empty
  ASSERT_TRUE(self.ok());
  ByteBuffer bytes;
  EXPECT_FALSE(read_to_end(*self, bytes));
  EXPECT_FALSE(bytes.empty());

  auto dir = open_for_reading("/");
  ASSERT_TRUE(dir.ok());
  const auto error = read_to_end(*dir, bytes);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, "IsADirectory");

  auto missing = open_for_reading("/no/such/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace common
