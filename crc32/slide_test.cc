#include "crc32/slide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// Where a span of span_len bytes is cut for lanes: each lane's first byte,
// the tail's lanes' included, by the slider's rule (slide.cc). Nothing for a
// span slid by one register.
std::vector<std::size_t> lane_edges(std::size_t span_len, std::size_t lanes) {
  constexpr std::size_t MIN_LANE_LEN = 1024;
  if (span_len / lanes < MIN_LANE_LEN) return {};
  const std::size_t blocks = span_len / lanes / LANE_BLOCK;
  const std::size_t seg = (blocks % 32 == 0 ? blocks - 1 : blocks) * LANE_BLOCK;
  std::vector<std::size_t> edges;
  for (std::size_t l = 0; l <= lanes; ++l) edges.push_back(l * seg);
  const std::size_t rest = span_len - lanes * seg;
  const std::size_t tail_seg = (rest + lanes * LANE_BLOCK - 1) / (lanes * LANE_BLOCK) * LANE_BLOCK;
  for (std::size_t l = 1; l < lanes && lanes * seg + l * tail_seg < span_len; ++l) {
    edges.push_back(lanes * seg + l * tail_seg);
  }
  return edges;
}

// Offsets of windows worth wanting in a stream of stream_len bytes handed
// over in spans of span_len: windows that end at lane and span edges, and
// the first and last windows.
std::vector<std::uint64_t> edge_offsets(std::size_t stream_len, std::size_t n, std::size_t span_len) {
  std::vector<std::uint64_t> planted = {0, stream_len - n, span_len - 1, span_len, 2 * span_len + 1};
  for (const std::size_t lanes : {PORTABLE_LANES, AVX512_LANES}) {
    // In the first span (from n), the window at e is the one after byte
    // e - 1 entered: the last of the lane before the edge e. The first
    // lanes' edges, the last lanes', the tail's first and its last.
    const std::vector<std::size_t> edges = lane_edges(span_len, lanes);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (i <= 1 || i + 1 == lanes || i == lanes || i == lanes + 1 || i + 1 == edges.size()) {
        planted.push_back(edges[i]);
        planted.push_back(edges[i] + 1);
      }
    }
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

// GFNI's affine byte transform, as its manual gives it: bit i of the
// result is the parity of b AND byte 7 - i of the matrix.
std::uint8_t affine(std::uint64_t matrix, std::uint8_t b) {
  std::uint8_t result = 0;
  for (int i = 0; i < 8; ++i) {
    const auto row = static_cast<std::uint8_t>(matrix >> (8 * (7 - i)));
    result |= static_cast<std::uint8_t>((std::popcount(static_cast<unsigned>(row & b)) & 1) << i);
  }
  return result;
}

TEST(WindowSlider, SplitTablesRebuildTheByteTables) {
  for (const std::uint64_t n : {1, 64, 100000}) {
    const internal::SlideTables t(n);
    const auto leave = leave_table(n);
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(t.leave[b], leave[b]);
      ASSERT_EQ(t.enter_lo[b & 15] ^ t.enter_hi[b >> 4] ^ t.leave[0], crc_table[b]);
      ASSERT_EQ(t.leave_lo[b & 15] ^ t.leave_hi[b >> 4] ^ t.leave[0], t.leave[b]);
      std::uint32_t entered = 0, left = 0;
      for (unsigned k = 0; k < 4; ++k) {
        entered |= std::uint32_t{affine(t.enter_bytes[k], static_cast<std::uint8_t>(b))} << (8 * k);
        left |= std::uint32_t{affine(t.leave_bytes[k], static_cast<std::uint8_t>(b))} << (8 * k);
      }
      ASSERT_EQ(entered, crc_table[b]) << b;
      ASSERT_EQ(left, t.leave[b] ^ t.leave[0]) << b;
    }
    // The window of n zeros slides over zeros as itself: the zero window's
    // register is the one a step of zeros keeps, and a window of zeros has
    // it.
    EXPECT_EQ(internal::slide_step(t.zero_window, 0, 0, t.leave), t.zero_window);
    EXPECT_EQ(to_crc(Register{t.zero_window}), Crc{crc32_of(std::vector<std::uint8_t>(n, 0))});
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
// edges among CRCs no window has, near misses, duplicates, the zero window
// in a run of zeros, sets on either side of the fewest a kernel looks up
// rather than compares with, and sets as large as a scan for many targets
// brings.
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
        // Near misses: windows' CRCs with only the top byte changed, which a
        // kernel that compares part of a register first must still refuse.
        {edges[1] ^ 0x01000000},
        {edges[0] ^ 0x80000000, edges[1] ^ 0x01000000, edges[2]},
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

// Random streams with runs of zeros, handed over in spans of random lengths
// (tiny, below and above where lanes start, and long, few of them a
// multiple of a block), windows of 1 byte to longer than a span, and sets
// of 1 to 10,000 wants among the windows' own CRCs, the zero window's and
// CRCs no window has: every kernel finds what one register finds, with the
// same CRCs, in the same order, and ends each span on the same window.
TEST(WindowSlider, EveryKernelMatchesTheOracleOverRandomSpans) {
  std::mt19937 rng(2024);
  const auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  const std::size_t windows[] = {1, 2, 3, 63, 64, 65, 100, 1000, 4095, 4097, 20000};
  const std::size_t want_counts[] = {1, 2, 100, 10000};
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = windows[pick(0, std::size(windows) - 1)];
    std::vector<std::uint8_t> stream = random_stream(n + pick(1, 400000), static_cast<unsigned>(trial));
    const std::size_t zeros_at = pick(0, stream.size() - 1);
    const std::size_t zeros_len = std::min(pick(0, 3 * n + 200), stream.size() - zeros_at);
    std::fill_n(stream.begin() + static_cast<std::ptrdiff_t>(zeros_at), zeros_len, 0);
    std::vector<std::size_t> spans;
    for (int i = 0; i < 6; ++i) {
      switch (pick(0, 4)) {
        case 0: spans.push_back(pick(1, 200)); break;
        case 1: spans.push_back(pick(1000, 20000)); break;
        case 2: spans.push_back(pick(64 * 1024 - 300, 64 * 1024 + 9000)); break;
        case 3: spans.push_back(pick(128 * 1024 - 300, 128 * 1024 + 9000)); break;
        default: spans.push_back(pick(100000, 300000)); break;
      }
    }
    const auto window_crcs = oracle_window_crcs(stream, n);
    ASSERT_TRUE(window_crcs);
    const std::size_t count = want_counts[pick(0, std::size(want_counts) - 1)];
    std::vector<std::uint32_t> wants = {crc32_of(std::vector<std::uint8_t>(n, 0))};
    while (wants.size() < count) {
      wants.push_back(pick(0, 1) ? (*window_crcs)[pick(0, window_crcs->size() - 1)]
                                 : static_cast<std::uint32_t>(rng()));
    }
    const auto expected = matches_of(*window_crcs, wants);
    for (const Kernel k : kernels_here()) {
      SCOPED_TRACE(::testing::Message() << kernel_name(k) << " trial=" << trial << " n=" << n
                                        << " stream=" << stream.size() << " wants=" << wants.size());
      ASSERT_EQ(slid_matches(stream, n, wants, k, spans), expected);
    }
  }
}

// Zeros only, the zero window wanted: every window of every span matches,
// and spans that leave a tail to pad with zeros (70001, 131172) must report
// none of the padding's windows, which are zero windows too.
TEST(WindowSlider, EveryKernelReportsEveryZeroWindowAndNoPadding) {
  const std::vector<std::uint8_t> stream(300000, 0);
  for (const std::size_t n : {1, 64, 5000}) {
    const std::uint32_t zeros = crc32_of(std::vector<std::uint8_t>(n, 0));
    const auto window_crcs = oracle_window_crcs(stream, n);
    ASSERT_TRUE(window_crcs);
    for (const std::vector<std::uint32_t>& wants :
         {std::vector<std::uint32_t>{zeros}, std::vector<std::uint32_t>{zeros, 1},
          std::vector<std::uint32_t>{zeros, 1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
      const auto expected = matches_of(*window_crcs, wants);
      ASSERT_EQ(expected.size(), window_crcs->size());
      for (const Kernel k : kernels_here()) {
        for (const std::size_t span_len : {65536, 70001, 131072, 131172}) {
          SCOPED_TRACE(::testing::Message()
                       << kernel_name(k) << " n=" << n << " span=" << span_len << " wants=" << wants.size());
          ASSERT_EQ(slid_matches(stream, n, wants, k, span_len), expected);
        }
      }
    }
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
  for (const Kernel kernel : {Kernel::Serial, Kernel::Portable, Kernel::Avx512, Kernel::Gfni}) {
    EXPECT_EQ(kernel_named(kernel_name(kernel)), kernel);
  }
  for (const char* other : {"", "Serial", "AVX512", "avx-512", "portable ", "GFNI", "gfni512"}) {
    EXPECT_EQ(kernel_named(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace crc32
