// crcmend on a terminal: a progress line over a long pass, drawn on
// standard error only when it is a terminal, and erased before the run
// goes on; scripts never see it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/testing/run_program.h"
#include "common/testing/terminal.h"
#include "digest/digest.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::StartedProgram;
using testing_support::TempDir;
using testing_support::Terminal;
using testing_support::write_file;

// A copy of 3 MiB with bit 0 of byte 2 MiB + 5 flipped, the line that
// mends it, and the arguments. Its pass reads it in three blocks; the one
// at 1 MiB is held more than a second, so a line is due when it is read.
struct SlowPass {
  explicit SlowPass(const TempDir& dir) {
    std::mt19937 rng(12);
    std::string good(3 << 20, '\0');
    for (char& c : good) c = static_cast<char>(rng());
    std::string bad = good;
    const std::size_t at = (2 << 20) + 5;
    bad[at] = static_cast<char>(bad[at] ^ 1);
    write_file(dir / "copy", bad);
    digest::Hasher md5(digest::Algorithm::Md5);
    md5.update({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()});
    char was[5], is[5];
    std::snprintf(was, sizeof was, "0x%02x", static_cast<unsigned char>(bad[at]));
    std::snprintf(is, sizeof is, "0x%02x", static_cast<unsigned char>(good[at]));
    line = "flip bit 0 of byte " + std::to_string(at) + " (" + was + " -> " + is + "), md5 " +
           std::move(md5).finish().hex() +
           "\n1 candidate, about 0.0059 expected by chance: a TARGET_DIGEST would settle it\n";
    args = {(dir / "copy").string(), std::to_string(good.size()), hex32(crc_of(good))};
  }
  std::vector<std::pair<std::string, std::string>> env(const std::filesystem::path& paused) const {
    return {{"LD_PRELOAD", FAULT_INJECT_PATH},
            // The sanitizers' runtime need not come first.
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:allocator_may_return_null=1"},
            {"FAULT_CALL", "pread"},
            {"FAULT_PATH", "copy"},
            {"FAULT_AT", std::to_string(1 << 20)},
            {"FAULT_EFFECT", "pause"},
            {"FAULT_PAUSE_FILE", paused.string()}};
  }
  std::string line;
  std::vector<std::string> args;
};

// Reads fd until it ends (EIO from a terminal whose other side closed),
// at most the deadline a program gets.
std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + testing_support::PROGRAM_DEADLINE;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Waits until the program has paused, lets the pause last past the
// second after which a progress line is due, then lets it go on.
void hold_pause(const std::filesystem::path& paused) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::PROGRAM_DEADLINE;
  while (!std::filesystem::exists(paused) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!std::filesystem::exists(paused)) throw std::runtime_error("the read at 1 MiB never came");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::filesystem::remove(paused);
}

TEST(Terminal, ProgressIsDrawnThenErasedBeforeTheLines) {
#if TESTING_EMULATED
  GTEST_SKIP() << "the fault library is preloaded here into the program itself, not an emulator";
#endif
  TempDir dir;
  const SlowPass pass(dir);
  const auto paused = dir / "paused";
  Terminal terminal;
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing_support::own_process_group();
    ::dup2(out_pipe[1], 1);
    ::dup2(terminal.theirs, 2);
    for (const auto& [name, value] : pass.env(paused)) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(CRCMEND_PATH)};
    for (const auto& arg : pass.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(CRCMEND_PATH, argv.data());
    std::_Exit(127);
  }
  StartedProgram program(pid);
  ::close(terminal.theirs);
  terminal.theirs = -1;
  ::close(out_pipe[1]);
  hold_pause(paused);
  const std::string printed = read_to_end(out_pipe[0]);
  ::close(out_pipe[0]);
  const std::string shown = read_to_end(terminal.ours);
  EXPECT_EQ(program.wait(testing_support::PROGRAM_DEADLINE, shown), 0);
  EXPECT_EQ(printed, pass.line);
  // One line or more of the pass, rewritten in place, then erased: nothing
  // else, and no line feed.
  EXPECT_TRUE(std::regex_match(shown, std::regex("(\r(scanned [^\r\n]* of 3\\.0 MiB [^\r\n]*)\x1b\\[K)+\r\x1b\\[K")))
      << shown;
}

// The same slow pass with standard error not a terminal: nothing there.
TEST(Terminal, NoProgressWhereStandardErrorIsNotATerminal) {
#if TESTING_EMULATED
  GTEST_SKIP() << "the fault library is preloaded here into the program itself, not an emulator";
#endif
  TempDir dir;
  const SlowPass pass(dir);
  const auto paused = dir / "paused";
  testing_support::RunOptions options = testing_support::with_faults({});
  options.env = pass.env(paused);
  options.inject_faults = false;  // LD_PRELOAD is in env already
  options.while_running = [&](int) { hold_pause(paused); };
  const testing_support::Outcome got = testing_support::run_program(CRCMEND_PATH, pass.args, options);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, pass.line);
  EXPECT_EQ(got.err, "");
}

}  // namespace
