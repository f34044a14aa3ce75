#include "common/mirror_ring.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <numeric>
#include <vector>

namespace common {
namespace {

// A stream written into the ring in pieces of odd lengths, across its wrap
// many times: every run of up to size() bytes read back from it, from any
// position, is the stream's own, in one span. Also under a file-size limit
// below the ring's size, which a memory file would meet.
void check_every_run(MirrorRing* ring);

TEST(MirrorRing, EveryRunReadsBackWholeAcrossTheWrap) {
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "under a file-size limit" : "no limit");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    if (limited) {
      const rlimit small{4096, before.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    auto ring = MirrorRing::make(5000);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(ring.ok());
    check_every_run(&*ring);
  }
}

void check_every_run(MirrorRing* ring) {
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
