#include "crcmend/src/copy.h"

#include <gtest/gtest.h>

#include <random>

#include "common/testing/run_program.h"
#include "crcmend/src/oracle_test.h"
#include "crcmend/src/search.h"

namespace crcmend {
namespace {

using testing::bitwise_crc;
using testing::random_bytes;

// A copy read in place and the same bytes in memory, with a cut of a few
// bytes (one read a block) and of more than a block (two reads): both
// passes give the whole copy's CRC-32, the head's, and the cuts the scan of
// the bytes in memory gives, the right one among them.
TEST(CutsOf, FromAFileAsFromMemory) {
  std::mt19937 rng(13);
  const auto good = random_bytes(300000, rng);
  for (const std::size_t e : {std::size_t{7}, PASS_BLOCK_LEN + 5}) {
    SCOPED_TRACE(e);
    auto longer = good;
    const auto extra = random_bytes(e, rng);
    longer.insert(longer.begin() + 123456, extra.begin(), extra.end());
    testing_support::TempDir dir;
    testing_support::write_file(dir / "copy", std::string(longer.begin(), longer.end()));
    auto file = common::open_for_reading((dir / "copy").string());
    ASSERT_TRUE(file);
    const common::FileId id = common::file_id(file->get());
    const Copy in_place((dir / "copy").string(), "FILE", std::move(*file), longer.size(), id);
    const Copy in_memory("", "FILE", common::ByteBuffer(longer.begin(), longer.end()), id);
    const crc32::Crc target{bitwise_crc(good)};
    const auto want = cut_mends(longer, good.size(), target);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want[0], cut(123456, e));
    for (const Copy* copy : {&in_place, &in_memory}) {
      std::uint64_t last = 0;
      const auto crcs = crcs_of(*copy, e, [&](std::uint64_t done) { last = done; });
      ASSERT_TRUE(crcs);
      EXPECT_EQ(last, longer.size());
      EXPECT_EQ(crcs->copy, crc32::Crc{bitwise_crc(longer)});
      EXPECT_EQ(crcs->head, crc32::Crc{bitwise_crc(std::span(longer).first(e))});
      const auto cuts = cuts_of(*copy, good.size(), crcs->copy, crcs->head, target, [](std::uint64_t) {});
      ASSERT_TRUE(cuts);
      EXPECT_EQ(*cuts, want);
    }
  }
}

}  // namespace
}  // namespace crcmend
