// The test support's promise that no test waits on a program without end:
// one that outlives its deadline is killed, with all it started, and the
// test fails showing what it wrote.

#include "common/testing/run_program.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using testing_support::Outcome;
using testing_support::RunOptions;

// Whether process pid is gone, or ended and waiting to be reaped by
// whoever inherited it (a container's first process may never reap it).
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state_at = line.rfind(')') + 2;
  return state_at < line.size() && line[state_at] == 'Z';
}

// A program that never ends by itself, with a child of its own that does
// not either: both go at the deadline, and the test that ran them fails with
// the output seen so far.
TEST(RunProgram, KillsAProgramAndWhatItStartedAtTheDeadline) {
  Outcome got;
  RunOptions options;
  options.deadline = std::chrono::seconds(1);
  EXPECT_NONFATAL_FAILURE(got = testing_support::run_program(
                              "/bin/sh", {"-c", "sleep 1000 & echo $!; echo waiting >&2; wait"}, options),
                          "killed after its deadline of 1 s");
  EXPECT_EQ(got.status, 128 + SIGKILL);
  EXPECT_EQ(got.err, "waiting\n");
  ASSERT_FALSE(got.out.empty());
  const int child = std::stoi(got.out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended(child) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended(child)) << "the program's own child outlived it";
}

// A program the test started itself and stopped draining: a wait with a
// deadline ends it too, and so does leaving without waiting.
TEST(RunProgram, StartedProgramsNeverOutliveTheirTest) {
  const auto start_hanging = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      testing_support::own_process_group();
      ::execl("/bin/sh", "sh", "-c", "exec sleep 1000", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    return pid;
  };
  testing_support::StartedProgram waited(start_hanging());
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = waited.wait(std::chrono::seconds(0), "what was read"), "what was read");
  EXPECT_EQ(status, 128 + SIGKILL);

  const pid_t pid = start_hanging();
  { testing_support::StartedProgram left(pid); }
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: no such process
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
