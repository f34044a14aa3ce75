#include "crc32/slide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "crc32/internal/slide_kernels.h"
#include "crc32/roll.h"
#include "crc32/testing/slide_oracle.h"

namespace crc32 {
namespace {

using internal::AVX512_LANES;
using internal::LANE_BLOCK;
using internal::PORTABLE_LANES;
using testing::kernels_here;
using testing::matches_of;
using testing::offsets_of;
using testing::oracle_window_crcs;
using testing::slid_matches;
using testing::slid_offsets;

// Offsets of windows worth wanting in a stream of stream_len bytes handed
// over in spans of span_len: windows that end at lane and span edges, and
// the first and last windows.
std::vector<std::uint64_t> edge_offsets(std::size_t stream_len, std::size_t n, std::size_t span_len) {
  std::vector<std::uint64_t> planted = {0, stream_len - n, span_len - 1, span_len, 2 * span_len + 1};
  for (const std::size_t lanes : {PORTABLE_LANES, AVX512_LANES}) {
    const std::size_t seg = span_len / lanes / LANE_BLOCK * LANE_BLOCK;
    for (const std::size_t l : {std::size_t{1}, lanes - 1, lanes}) planted.push_back(l * seg);
    planted.push_back(span_len / lanes * lanes);
  }
  for (auto& at : planted) at = std::min<std::uint64_t>(at, stream_len - n);
  return planted;
}

std::vector<std::uint8_t> random_stream(std::size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> stream(len);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  return stream;
}

TEST(WindowSlider, SplitTablesRebuildTheByteTables) {
  for (const std::uint64_t n : {1, 64, 100000}) {
    const internal::SlideTables t(n);
    const auto leave = leave_table(n);
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(t.leave[b], leave[b]);
      ASSERT_EQ(t.enter_lo[b & 15] ^ t.enter_hi[b >> 4] ^ t.leave[0], crc_table[b]);
      ASSERT_EQ(t.leave_lo[b & 15] ^ t.leave_hi[b >> 4] ^ t.leave[0], t.leave[b]);
    }
  }
}

// Every kernel against the oracle: matches planted at lane and span edges,
// the first and last window, and dense runs where every window matches.
TEST(WindowSlider, EveryKernelFindsWhatOneRegisterFinds) {
  std::mt19937 rng(42);
  const std::size_t stream_len = 300000;
  std::vector<std::uint8_t> stream(stream_len);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  // A run of zeros: every window inside it matches a zero window's CRC.
  std::fill(stream.begin() + 200000, stream.begin() + 203000, 0);

  struct Case {
    std::size_t n, span_len;
  };
  const Case cases[] = {{1, 1 << 16},    {2, 70001},       {64, 1 << 16}, {100, 123457},
                        {4096, 1 << 17}, {70000, 1 << 16}, {1000, 999},   {64, stream_len}};
  for (const Case& c : cases) {
    const auto window_crcs = oracle_window_crcs(stream, c.n);
    ASSERT_TRUE(window_crcs);
    // Wanted CRCs: windows at the edges, and the zero window.
    for (const std::uint64_t at : edge_offsets(stream_len, c.n, c.span_len)) {
      const std::uint32_t want = crc32_of(std::span(stream).subspan(at, c.n));
      const auto expected = offsets_of(*window_crcs, want);
      for (const Kernel k : kernels_here()) {
        SCOPED_TRACE(::testing::Message()
                     << kernel_name(k) << " n=" << c.n << " span=" << c.span_len << " at=" << at);
        ASSERT_EQ(slid_offsets(stream, c.n, want, k, c.span_len), expected);
      }
    }
    const std::uint32_t zero_want = crc32_of(std::vector<std::uint8_t>(c.n, 0));
    const auto expected = offsets_of(*window_crcs, zero_want);
    for (const Kernel k : kernels_here()) {
      SCOPED_TRACE(::testing::Message() << kernel_name(k) << " zeros n=" << c.n << " span=" << c.span_len);
      ASSERT_EQ(slid_offsets(stream, c.n, zero_want, k, c.span_len), expected);
    }
  }
}

// Sets of wants, each kernel against the oracle: the CRCs of windows at the
// edges among CRCs no window has, duplicates, the zero window in a run of
// zeros, sets on either side of the fewest a kernel looks up rather than
// compares with, and sets as large as a scan for many targets brings.
TEST(WindowSlider, EveryKernelFindsEveryWantOfASet) {
  const std::size_t stream_len = 300000;
  std::vector<std::uint8_t> stream = random_stream(stream_len, 7);
  std::fill(stream.begin() + 150000, stream.begin() + 152000, 0);
  std::mt19937 rng(8);

  struct Case {
    std::size_t n, span_len;
  };
  const Case cases[] = {{64, 1 << 16}, {4096, 70001}, {1000, 999}, {70000, 1 << 17}};
  for (const Case& c : cases) {
    const auto window_crcs = oracle_window_crcs(stream, c.n);
    ASSERT_TRUE(window_crcs);
    std::vector<std::uint32_t> edges;
    for (const std::uint64_t at : edge_offsets(stream_len, c.n, c.span_len)) edges.push_back((*window_crcs)[at]);
    const std::uint32_t zeros = crc32_of(std::vector<std::uint8_t>(c.n, 0));
    const auto with_random = [&](std::size_t count, std::vector<std::uint32_t> wants) {
      while (wants.size() < count) wants.push_back(static_cast<std::uint32_t>(rng()));
      std::shuffle(wants.begin(), wants.end(), rng);
      return wants;
    };
    const std::vector<std::vector<std::uint32_t>> sets = {
        {edges[2]},
        {edges[0], edges[1]},
        {edges[3], zeros, edges[3]},
        // The most a vector kernel compares with one by one, and one more.
        with_random(8, {edges[0], zeros, edges.back()}),
        with_random(9, {edges[1], zeros, edges.back()}),
        with_random(100, edges),
        with_random(10000,
                    [&] {
                      auto wants = edges;
                      wants.push_back(zeros);
                      wants.insert(wants.end(), edges.begin(), edges.end());
                      return wants;
                    }()),
        with_random(10000, {}),
    };
    for (const auto& wants : sets) {
      const auto expected = matches_of(*window_crcs, wants);
      for (const Kernel k : kernels_here()) {
        SCOPED_TRACE(::testing::Message() << kernel_name(k) << " n=" << c.n << " span=" << c.span_len
                                          << " wants=" << wants.size());
        ASSERT_EQ(slid_matches(stream, c.n, wants, k, c.span_len), expected);
      }
    }
  }
}

// Every window wanted: every step of every lane reports, each with its own
// CRC, and the bitmap is as full as it gets.
TEST(WindowSlider, EveryKernelReportsEveryWindowWhenAllAreWanted) {
  const std::size_t n = 64;
  const std::vector<std::uint8_t> stream = random_stream(70000, 9);
  const auto window_crcs = oracle_window_crcs(stream, n);
  ASSERT_TRUE(window_crcs);
  const auto expected = matches_of(*window_crcs, *window_crcs);
  ASSERT_EQ(expected.size(), window_crcs->size());
  for (const Kernel k : kernels_here()) {
    SCOPED_TRACE(kernel_name(k));
    ASSERT_EQ(slid_matches(stream, n, *window_crcs, k, 1 << 16), expected);
  }
}

TEST(WindowSlider, WantedIsExactlyTheSet) {
  std::mt19937 rng(10);
  std::vector<Crc> wants;
  std::unordered_set<std::uint32_t> set;
  for (int i = 0; i < 10000; ++i) {
    const auto crc = static_cast<std::uint32_t>(rng());
    wants.push_back(Crc{crc});
    set.insert(crc);
  }
  const WindowSlider slider(64, wants, Kernel::Serial);
  for (const Crc want : wants) ASSERT_TRUE(slider.wanted(want));
  for (int i = 0; i < 200000; ++i) {
    const auto crc = static_cast<std::uint32_t>(rng());
    ASSERT_EQ(slider.wanted(Crc{crc}), set.contains(crc)) << crc;
  }
  const WindowSlider one(64, Crc{5}, Kernel::Serial);
  EXPECT_TRUE(one.wanted(Crc{5}));
  EXPECT_FALSE(one.wanted(Crc{4}));
}

TEST(Kernel, NamedByItsExactNameOnly) {
  for (const Kernel kernel : {Kernel::Serial, Kernel::Portable, Kernel::Avx512}) {
    EXPECT_EQ(kernel_named(kernel_name(kernel)), kernel);
  }
  for (const char* other : {"", "Serial", "AVX512", "avx-512", "portable "}) {
    EXPECT_EQ(kernel_named(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace crc32
