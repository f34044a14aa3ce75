#include "gapseek/src/scan/partition.h"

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

// Threads share the data, not the length: each segment starts where the
// data before it reaches its share, holes going to whichever segment they
// fall in.
TEST(SplitByData, StartsWhereEachShareOfDataBegins) {
  struct Case {
    Extents extents;
    std::uint64_t from, to;
    unsigned segments;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {{{10, 110}}, 10, 110, 4, {10, 35, 60, 85}},                              // no holes: equal lengths
      {{{10, 20}, {1000, 1010}, {5000, 5010}}, 10, 5010, 3, {10, 1000, 5000}},  // each extent its own
      {{{10, 20}, {1000, 1030}}, 10, 2000, 2, {10, 1010}},  // a share ending inside an extent
      {{}, 10, 110, 2, {10, 60}},                           // all holes: by length
      {{{10, 11}}, 10, 100, 3, {10, 10, 10}},               // less data than segments
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " " << c.to << " " << c.segments);
    EXPECT_EQ(split_by_data(c.extents, c.from, c.to, c.segments), c.want);
  }
}

}  // namespace
}  // namespace gapseek
