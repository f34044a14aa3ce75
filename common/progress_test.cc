#include "common/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/read_file.h"
#include "common/testing/run_program.h"
#include "common/testing/terminal.h"

namespace common {
namespace {

// The source's data is listed for the line only where the line is drawn,
// a terminal, so that scripts pay nothing for it; and only up to
// DATA_RANGES_MAX ranges, past which threads count nothing and the line
// counts holes as data.
TEST(Progress, ListsTheDataOnATerminalUpToTheMost) {
  constexpr std::uint64_t STEP = 8 << 10;  // a 4 KiB block of data, then one of hole
  testing_support::TempDir dir;
  testing_support::Terminal terminal;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    std::size_t ranges;
    int fd;
    bool listed;
  };
  const Case cases[] = {
      {Progress::DATA_RANGES_MAX, terminal.theirs, true},
      {Progress::DATA_RANGES_MAX + 1, terminal.theirs, false},
      {3, terminal.theirs, true},
      {3, pipe_fds[1], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ranges << " ranges, fd " << c.fd);
    const auto path = dir.path() / ("sparse" + std::to_string(c.ranges));
    std::vector<std::pair<std::uint64_t, std::string_view>> pieces;
    for (std::size_t k = 0; k < c.ranges; ++k) pieces.emplace_back(k * STEP, "d");
    const std::uint64_t size = c.ranges * STEP;
    testing_support::write_sparse(path, size, pieces);
    auto file = open_for_reading(path.string());
    ASSERT_TRUE(file.ok());
    const Progress progress(c.fd, size, &*file);
    ASSERT_EQ(progress.data() != nullptr, c.listed);
    if (!c.listed) continue;
    ASSERT_EQ(progress.data()->size(), c.ranges);
    // Every byte written is in the data, and the holes are not.
    EXPECT_EQ(data_in(*progress.data(), 0, size), c.ranges * (STEP / 2));
    for (const auto& [at, bytes] : pieces) EXPECT_EQ(data_in(*progress.data(), at, at + 1), 1u) << at;
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace common
