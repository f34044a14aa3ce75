#include "common/read_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "common/testing/run_program.h"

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

// The walk over data and holes gives extents that follow one another from
// where it starts to the file's end, or to the end it was given, with
// every stored byte in an extent's data and holes between them; then an
// empty one there. (Where extents begin and end inside the file is the
// file system's to choose, in blocks of its own.)
TEST(NextExtent, WalksDataAndHolesToTheEnd) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "sparse";
  const std::uint64_t mib = 1 << 20, size = 6 * mib;
  const std::vector<std::pair<std::uint64_t, std::string_view>> data{{mib, "data"},
                                                                     {3 * mib + 5, "more data"}};
  testing_support::write_sparse(path, size, data);
  auto file = open_for_reading(path.string());
  ASSERT_TRUE(file.ok());
  for (const std::optional<std::uint64_t> end :
       {std::optional<std::uint64_t>(), std::optional(3 * mib + 9), std::optional(5 * mib)}) {
    SCOPED_TRACE(end.value_or(0));
    const std::uint64_t stop = end.value_or(size);
    std::uint64_t at = 0, holes = 0;
    std::vector<Extent> extents;
    for (;;) {
      const auto extent = next_extent(*file, at, end);
      ASSERT_TRUE(extent.ok());
      ASSERT_GE(extent->data_begin, at);
      ASSERT_GE(extent->data_end, extent->data_begin);
      ASSERT_LE(extent->data_end, stop);
      holes += extent->data_begin - at;
      if (extent->data_begin == extent->data_end) {
        at = extent->data_end;
        break;
      }
      extents.push_back(*extent);
      at = extent->data_end;
    }
    EXPECT_EQ(at, stop);
    EXPECT_GT(holes, 0u);
    for (const auto& [offset, bytes] : data) {
      for (std::uint64_t i = offset; i < std::min<std::uint64_t>(offset + bytes.size(), stop); ++i) {
        EXPECT_TRUE(std::any_of(extents.begin(), extents.end(),
                                [&](const Extent& e) { return e.data_begin <= i && i < e.data_end; }))
            << "byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace common
