#include "read_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "run_program.h"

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

// A file of `len` bytes, all holes but `tail` at its end: past 4 GiB at no
// cost in space or time.
std::filesystem::path sparse_file(const testing_support::TempDir& dir, std::uint64_t len,
                                  std::string_view tail) {
  const auto path = dir / "sparse";
  std::ofstream(path) << "";
  std::filesystem::resize_file(path, len - tail.size());
  std::ofstream(path, std::ios::app) << tail;
  return path;
}

// Offsets and lengths past what 32 bits hold, which a 32-bit system reaches
// only through the 64-bit file calls.
TEST(ReadFile, LengthsAndOffsetsPast4GiB) {
  const testing_support::TempDir dir;
  const std::uint64_t len = (std::uint64_t{1} << 32) + 8;
  auto file = open_for_reading(sparse_file(dir, len, "tail"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file_length(*file), len);
  EXPECT_EQ(regular_file_length(*file), len);
  EXPECT_EQ(seekable_length(*file), len);
  std::uint8_t got[6] = {};
  EXPECT_FALSE(pread_exact(*file, std::span(got).first(4), len - 4));
  EXPECT_EQ(std::string(got, got + 4), "tail");
  const FillResult at_end = pread_fill(*file, got, len - 2);
  EXPECT_EQ(at_end.got, 2u);
  EXPECT_FALSE(at_end.error);
}

// A length cut to 32 bits would reserve next to nothing and read on until
// the buffer could grow no more: a gigabyte read for the same error.
TEST(ReadToEnd, FileBeyondTheAddressSpaceFailsBeforeAnyRead) {
  if (sizeof(std::size_t) >= 8) GTEST_SKIP() << "a 64-bit address space holds any file a test can read";
  const testing_support::TempDir dir;
  auto file = open_for_reading(sparse_file(dir, (std::uint64_t{1} << 32) + 1, "x"));
  ASSERT_TRUE(file.ok());
  ByteBuffer bytes;
  const auto error = read_to_end(*file, bytes);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, "OutOfMemory");
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace common
