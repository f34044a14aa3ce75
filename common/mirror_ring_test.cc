#include "common/mirror_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace common {
namespace {

// A stream written into the ring in pieces of odd lengths, across its wrap
// many times: every run of up to size() bytes read back from it, from any
// position, is the stream's own, in one span.
TEST(MirrorRing, EveryRunReadsBackWholeAcrossTheWrap) {
  auto ring = MirrorRing::make(5000);
  ASSERT_TRUE(ring.ok());
  const std::size_t size = ring->size();
  ASSERT_GE(size, 5000u);
  std::vector<std::uint8_t> stream(3 * size + 777);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  std::uint64_t written = 0;
  for (std::size_t piece = 1; written < stream.size(); piece = piece * 7 % 4093 + 1) {
    const std::size_t len = std::min<std::size_t>(piece, stream.size() - written);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(written), len, ring->at(written, len).begin());
    written += len;
    for (const std::size_t back : {std::size_t{1}, len, size / 2, size}) {
      if (back > written) continue;
      const auto run = ring->at(written - back, back);
      ASSERT_TRUE(std::equal(run.begin(), run.end(), stream.begin() + static_cast<std::ptrdiff_t>(written - back)))
          << "written " << written << " back " << back;
    }
  }
}

}  // namespace
}  // namespace common
