#include "gapseek/src/scan/block_slider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "common/testing/bytes.h"
#include "crc32/crc32.h"
#include "crc32/testing/slide_oracle.h"

namespace gapseek {
namespace {

using testing_support::bytes_of;

std::uint32_t crc_of(std::string_view s) { return crc32::crc32_of(bytes_of(s)); }

// Blocks of zeros entering a window of zeros are not slid: the windows in
// them must match, or not, exactly as sliding would have them, from blocks
// that are zeros only in part, or wholly once the window is, to zero runs
// shorter and longer than the window and than a block; with one want, and
// with a set of them, each match naming its window's CRC-32.
TEST(BlockSlider, ZeroBlocksMatchAsSlidingWouldHaveThem) {
  std::mt19937 rng(37);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = std::array<std::size_t, 4>{1, 5, 100, 700}[round % 4];
    std::string stream;
    while (stream.size() < 4000) {
      const std::size_t run = 1 + rng() % (rng() % 2 ? 50 : 1500);
      const bool zeros = rng() % 2 == 0;
      for (std::size_t i = 0; i < run; ++i) stream += zeros ? '\0' : static_cast<char>(rng());
    }
    const std::uint32_t want =
        round % 3 ? crc_of(std::string(n, '\0')) : crc_of(stream.substr(rng() % 3000, n));
    std::vector<crc32::Crc> wants{crc32::Crc{want}};
    if (round % 2)
      wants = {crc32::Crc{crc_of(stream.substr(rng() % 3000, n))}, crc32::Crc{want},
               crc32::Crc{static_cast<std::uint32_t>(rng())}};
    std::vector<std::uint64_t> want_offsets;
    for (const crc32::Crc w : wants) {
      const auto oracle = crc32::testing::oracle_offsets(bytes_of(stream), n, static_cast<std::uint32_t>(w));
      ASSERT_TRUE(oracle);
      want_offsets.insert(want_offsets.end(), oracle->begin(), oracle->end());
    }
    std::sort(want_offsets.begin(), want_offsets.end());
    want_offsets.erase(std::unique(want_offsets.begin(), want_offsets.end()), want_offsets.end());
    if (!want_offsets.empty() && want_offsets.front() == 0) want_offsets.erase(want_offsets.begin());
    const std::size_t block_len = std::array<std::size_t, 4>{1, 7, 64, 1000}[rng() % 4];
    SCOPED_TRACE(::testing::Message() << "round " << round << ", n " << n << ", block " << block_len);

    const auto bytes = bytes_of(stream);
    const auto kernels = crc32::testing::kernels_here();
    BlockSlider slider(n, wants, kernels[static_cast<std::size_t>(round) % kernels.size()], 1 << 20);
    crc32::Crc crc{crc_of(stream.substr(0, n))};
    std::vector<std::uint64_t> offsets;
    for (std::size_t at = n; at < bytes.size(); at += block_len) {
      const std::size_t len = std::min(block_len, bytes.size() - at);
      const Block block{bytes.subspan(at, len), bytes.subspan(at - n, len), at};
      const auto slid = slider.slide(block, crc, [&](std::size_t, std::uint64_t offset, crc32::Crc got) {
        EXPECT_EQ(got, crc32::Crc{crc_of(stream.substr(offset, n))});
        offsets.push_back(offset);
        return true;
      });
      ASSERT_TRUE(slid);
      crc = *slid;
      ASSERT_EQ(crc, crc32::Crc{crc_of(stream.substr(at + len - n, n))});
    }
    EXPECT_EQ(offsets, want_offsets);
  }
}

// A block slid a slice at a time finds what one register pushed a byte at a
// time finds, in order, whatever the slices' length, matches on their edges
// included; and it stops at the match it is told to stop at.
TEST(BlockSlider, SlicesFindEveryMatchInOrderAndStopWhenTold) {
  std::mt19937 rng(29);
  const std::size_t n = 5;
  std::string stream(3000, '\0');
  for (auto& c : stream) c = static_cast<char>(rng() % 2);  // two byte values: dense matches
  const std::uint32_t want = crc_of(stream.substr(1000, n));
  const auto oracle = crc32::testing::oracle_offsets(bytes_of(stream), n, want);
  ASSERT_TRUE(oracle);
  // The first window is not in the block: the block starts with the byte
  // after it, at base n.
  std::vector<std::uint64_t> want_offsets(oracle->begin() + (oracle->front() == 0), oracle->end());
  ASSERT_GT(want_offsets.size(), 20u);

  const auto bytes = bytes_of(stream);
  const Block block{bytes.subspan(n), bytes.first(bytes.size() - n), n};
  const crc32::Crc first{crc_of(stream.substr(0, n))};
  for (const std::size_t slice : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                  std::size_t{2995}, std::size_t{1} << 20}) {
    for (const crc32::Kernel kernel : crc32::testing::kernels_here()) {
      SCOPED_TRACE(::testing::Message() << "slice=" << slice << " kernel=" << crc32::kernel_name(kernel));
      BlockSlider slider(n, crc32::Crc{want}, kernel, slice);
      std::vector<std::uint64_t> offsets;
      const auto crc = slider.slide(block, first, [&](std::size_t i, std::uint64_t offset, crc32::Crc) {
        EXPECT_EQ(i + 1, offset);  // the window's last byte, enter[i], is at offset + n - 1
        offsets.push_back(offset);
        return true;
      });
      ASSERT_TRUE(crc);
      EXPECT_EQ(*crc, crc32::Crc{crc_of(stream.substr(stream.size() - n))});
      EXPECT_EQ(offsets, want_offsets);

      offsets.clear();
      const std::size_t stop_at = want_offsets.size() / 2;
      EXPECT_FALSE(slider.slide(block, first, [&](std::size_t, std::uint64_t offset, crc32::Crc) {
        offsets.push_back(offset);
        return offsets.size() <= stop_at;
      }));
      EXPECT_EQ(offsets.size(), stop_at + 1);
    }
  }
}

}  // namespace
}  // namespace gapseek
