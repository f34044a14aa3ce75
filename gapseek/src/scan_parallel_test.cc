#include "scan_parallel.h"

#include <gtest/gtest.h>

namespace gapseek {
namespace {

// Each thread gets at least max(min_segment_len, window) positions, and
// never more threads than asked for; one thread is the answer whenever a
// second would get less.
TEST(SegmentCount, GivesEachThreadAtLeastItsLeastShare) {
  struct Case {
    std::uint64_t source_len, window_len;
    unsigned threads;
    std::uint64_t min_segment_len;
    unsigned want;
  };
  const Case cases[] = {
      {1000, 10, 1, 100, 1},    // one thread asked for
      {10, 10, 4, 1, 1},        // no window past the first
      {5, 10, 4, 1, 1},         // the source shorter than a window
      {209, 10, 8, 100, 1},     // 199 positions: not two shares of 100
      {210, 10, 8, 100, 2},     // 200: two
      {10010, 10, 4, 100, 4},   // many shares, capped at the threads
      {1010, 500, 8, 100, 1},   // a window longer than min_segment_len sets the share
      {1510, 500, 8, 100, 2},   // two such shares
      {1000, 1, 1024, 0, 999},  // no least share: one position each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source_len << " " << c.window_len << " " << c.threads);
    const ScanTuning tuning{.threads = c.threads, .min_segment_len = c.min_segment_len};
    EXPECT_EQ(segment_count(c.source_len, c.window_len, tuning), c.want);
  }
}

}  // namespace
}  // namespace gapseek
