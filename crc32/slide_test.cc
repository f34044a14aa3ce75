#include "crc32/slide.h"

#include <gtest/gtest.h>

#include <random>

#include "crc32/internal/slide_kernels.h"
#include "crc32/roll.h"
#include "crc32/testing/slide_oracle.h"

namespace crc32 {
namespace {

using internal::AVX512_LANES;
using internal::LANE_BLOCK;
using internal::PORTABLE_LANES;
using testing::kernels_here;
using testing::offsets_of;
using testing::oracle_window_crcs;
using testing::slid_offsets;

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
    // Wanted CRCs: windows that end at lane and span edges, the first and
    // last windows, and the zero window.
    std::vector<std::uint64_t> planted = {0, stream_len - c.n, c.span_len - 1, c.span_len,
                                          2 * c.span_len + 1};
    for (const std::size_t lanes : {PORTABLE_LANES, AVX512_LANES}) {
      const std::size_t seg = c.span_len / lanes / LANE_BLOCK * LANE_BLOCK;
      for (const std::size_t l : {std::size_t{1}, lanes - 1, lanes}) planted.push_back(l * seg);
      planted.push_back(c.span_len / lanes * lanes);
    }
    for (const std::uint64_t at : planted) {
      const std::uint64_t offset = std::min<std::uint64_t>(at, stream_len - c.n);
      const std::uint32_t want = crc32_of(std::span(stream).subspan(offset, c.n));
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
