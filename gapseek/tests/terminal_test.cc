// gapseek on a terminal: the progress line it draws on standard error
// never cuts a line of results, and is erased when a signal stops the run.

#include "common/testing/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/testing/run_program.h"
#include "digest/testing/md5_hex.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::md5_hex;
using testing_support::StartedProgram;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::Terminal;

// gapseek started with args, standard error on the terminal, and standard
// output there too or into a pipe (out_pipe set to its reading end).
StartedProgram start(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env, Terminal& terminal,
                     int* out_pipe) {
  int pipe_fds[2] = {-1, -1};
  if (out_pipe && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    testing_support::own_process_group();
    ::dup2(out_pipe ? pipe_fds[1] : terminal.theirs, 1);
    ::dup2(terminal.theirs, 2);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(GAPSEEK_PATH)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(GAPSEEK_PATH, argv.data());
    std::_Exit(127);
  }
  ::close(terminal.theirs);
  terminal.theirs = -1;
  if (out_pipe) {
    ::close(pipe_fds[1]);
    *out_pipe = pipe_fds[0];
  }
  return StartedProgram(pid);
}

// What fd gave, and whether it ended (the program closed its side).
struct Read {
  std::string text;
  bool ended = false;
};

// Reads what fd has until it ends or `until` says the text is enough, at
// most the deadline a program gets; with a pause after each read, so that
// the writer is held back. A program that has not ended when this returns
// is not being drained: it may block on a full terminal.
Read read_from(int fd, const std::function<bool(const std::string&)>& until = nullptr,
               std::chrono::microseconds pause = {}) {
  Read got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + testing_support::PROGRAM_DEADLINE;
  while (std::chrono::steady_clock::now() < deadline && !(until && until(got.text))) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {  // the end, or EIO from a terminal whose other side closed
      got.ended = true;
      break;
    }
    got.text.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return got;
}

// A progress line drawn or erased: a carriage return, maybe the text, and
// the rest of the line cleared.
const std::regex PROGRESS("\r(scanned [^\r\n]*)?\x1b\\[K");

// With threads and a burst of matches, results and the progress line share
// one terminal: the progress line is drawn only where a line of results
// has ended, and takes nothing from them. The terminal is read slowly, so
// the run lasts long enough for progress to be drawn while results flow.
TEST(Terminal, ProgressNeverCutsALineOfResults) {
  TempDir dir;
  const std::size_t mib = 1 << 20, zeros = 150000, window = 100;
  std::mt19937 rng(7);
  std::string source(33 * mib, '\0');
  for (std::size_t i = 0; i + zeros < source.size(); ++i) source[i] = static_cast<char>(rng() | 1);
  write_file(dir / "source", source);
  write_file(dir / "in", "0123456789");
  const std::string target = "0123456789" + std::string(window, '\0');
  Terminal terminal;
  StartedProgram program = start({"missing-end", (dir / "in").string(), std::to_string(target.size()),
                                  hex32(crc_of(target)), (dir / "source").string()},
                                 {{"GAPSEEK_THREADS", "2"}}, terminal, nullptr);
  const Read read = read_from(terminal.ours, nullptr, std::chrono::microseconds(1000));
  const std::string& shown = read.text;
  // Not drained any more: unless it has ended, it is killed at once.
  ASSERT_EQ(program.wait(read.ended ? testing_support::PROGRAM_DEADLINE : std::chrono::seconds(0), shown), 0);

  std::string expected = "Need 100 bytes with crc " + hex32(crc_of(std::string(window, '\0'))) + "\n";
  for (std::size_t at = source.size() - zeros; at + window <= source.size(); ++at) {
    expected += "Found at " + std::to_string(at) + ", md5 " + md5_hex(target) + "\n";
  }
  bool drawn = false;
  std::string rest;
  std::size_t from = 0;
  for (std::sregex_iterator it(shown.begin(), shown.end(), PROGRESS), end; it != end; ++it) {
    const std::size_t at = static_cast<std::size_t>(it->position());
    drawn = drawn || (*it)[1].matched;
    rest += shown.substr(from, at - from);
    ASSERT_TRUE(rest.empty() || rest.back() == '\n')
        << "progress drawn inside a line, after: "
        << rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 60));
    from = at + static_cast<std::size_t>(it->length());
  }
  rest += shown.substr(from);
  // The notes for a person (the missing bytes may be zeros; what matched)
  // are not results.
  for (std::size_t note; (note = rest.find("Note: ")) != std::string::npos;) {
    rest.erase(note, rest.find('\n', note) + 1 - note);
  }
  EXPECT_TRUE(drawn) << "the run was too quick to show progress";
  EXPECT_TRUE(rest == expected) << "the results differ from what was expected";
}

// On a sparse source scanned by two threads, the rate and the time left of
// the progress line count the data, not the hole one thread jumps: with
// the other thread held at its first read, the line must not say the run
// is about done at gigabytes a second when half the data is still to read.
TEST(Terminal, ThreadsTimeLeftFollowsTheData) {
#if TESTING_EMULATED
  GTEST_SKIP() << "the fault library is preloaded here into the program itself, not an emulator";
#endif
  TempDir dir;
  // 34 MiB of data, the second thread's share from 17 MiB: 1 MiB of data,
  // 4 GiB of hole it jumps, 16 MiB of data.
  const std::uint64_t mib = 1 << 20, hole = std::uint64_t{4} << 30;
  std::mt19937 rng(11);
  std::string first(18 * mib, '\0'), second(16 * mib, '\0');
  for (char& c : first) c = static_cast<char>(rng() | 1);
  for (char& c : second) c = static_cast<char>(rng() | 1);
  const std::uint64_t data_len = first.size() + second.size();
  testing_support::write_sparse(dir / "source", first.size() + hole + second.size(),
                                {{0, first}, {first.size() + hole, second}});
  write_file(dir / "in", "0123456789");
  const std::string target = "0123456789" + std::string(90, 'x');
  const auto paused = dir / "paused";
  Terminal terminal;
  StartedProgram program = start({"missing-end", (dir / "in").string(), std::to_string(target.size()),
                                  hex32(crc_of(target)), (dir / "source").string()},
                                 {{"GAPSEEK_THREADS", "2"},
                                  {"LD_PRELOAD", FAULT_INJECT_PATH},
                                  // The sanitizers' runtime need not come first.
                                  {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:allocator_may_return_null=1"},
                                  {"FAULT_CALL", "pread"},
                                  {"FAULT_PATH", "source"},
                                  {"FAULT_AT", "0"},
                                  {"FAULT_EFFECT", "pause"},
                                  {"FAULT_PAUSE_FILE", paused.string()}},
                                 terminal, nullptr);
  // The first thread's first read, the source's first window, waits until
  // a line with a time left is drawn; the second thread reads its share.
  const auto deadline = std::chrono::steady_clock::now() + testing_support::PROGRAM_DEADLINE;
  while (!std::filesystem::exists(paused) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(std::filesystem::exists(paused)) << "the first read never came";
  std::string shown = read_from(terminal.ours, [](const std::string& s) {
                        return s.find(" left\x1b[K") != std::string::npos;
                      }).text;
  std::filesystem::remove(paused);
  const Read rest = read_from(terminal.ours);
  shown += rest.text;
  ASSERT_EQ(program.wait(rest.ended ? testing_support::PROGRAM_DEADLINE : std::chrono::seconds(0), shown),
            0);
  std::smatch line;
  const std::regex FIRST_LINE("\rscanned [^\r]* of [^\r]*, ([0-9.]+) (B|KiB|MiB|GiB)/s, ([^\r]*) left\x1b\\[K");
  ASSERT_TRUE(std::regex_search(shown, line, FIRST_LINE)) << shown;
  // Drawn after a second at least, with no more data read than the
  // source's: at most its size a second, and half of it still to read.
  const double rate = std::stod(line[1]) * (line[2] == "MiB" ? 1 << 20 : line[2] == "KiB" ? 1 << 10 : 1);
  EXPECT_TRUE(line[2] != "GiB" && rate <= static_cast<double>(data_len)) << line[0];
  EXPECT_NE(line[3].str(), "0 s") << line[0];
}

// A signal that stops the run erases the progress line first, then ends
// the run as it would have: the shell sees 128 + the signal.
TEST(Terminal, ASignalErasesTheProgressLine) {
  TempDir dir;
  write_file(dir / "in", "0123456789");
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string crc = hex32(crc_of("0123456789abcdef"));
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal terminal;
    int out = -1;
    StartedProgram program =
        start({"missing-end", (dir / "in").string(), "16", crc, fifo}, {}, terminal, &out);
    testing_support::FifoWriter source(fifo, program);
    const std::string filler(100000, 'x');
    source.write(filler);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    source.write(filler);
    std::string shown = read_from(terminal.ours, [](const std::string& s) {
                          return s.find("\rscanned ") != std::string::npos;
                        }).text;
    ASSERT_NE(shown.find("\rscanned "), std::string::npos) << shown;
    ::kill(program.pid(), sig);
    // What it writes after the signal, an erasure, fits in the terminal.
    EXPECT_EQ(program.wait(testing_support::PROGRAM_DEADLINE, shown), 128 + sig);
    shown += read_from(terminal.ours).text;
    EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    source.close();
    ::close(out);
  }
}

// On a terminal, and only there (every other test sees standard error
// as before), notes tell a person what the numbers mean: that the missing
// bytes may be zeros, before the scan; what matched, or why nothing may
// have, after it.
TEST(Terminal, NotesSayWhatTheNumbersMean) {
  TempDir dir;
  write_file(dir / "in", "0123456789");
  write_file(dir / "source", std::string(20, '\0') + "xyz");
  struct Case {
    std::string missing;
    std::string stdout_tail;
    std::string notes;
  };
  const Case cases[] = {
      {std::string(16, '\0'), "Found at 4, md5 " + md5_hex("0123456789" + std::string(16, '\0')) + "\n",
       "Note: the missing bytes have the CRC-32 of 16 zero bytes, so they may be all zeros, and every run of at "
       "least 16 zero bytes in the source will match. If they are zeros, a copy of the input extended with "
       "`truncate -s 26 FILE` is the repaired file.\n"
       "Note: 5 windows have the needed CRC-32; name an output_file to write them. A target_md5 (MD5, SHA-1 or "
       "SHA-256) tells them apart.\n"},
      {"abcdef", "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n",
       "Note: no window of the source has the needed CRC-32. The missing part may not be in this source, or not "
       "in one piece there (a file fragmented, compressed or encrypted inside an image), or the input may lack "
       "its other end: try missing-start.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes);
    const std::string target = "0123456789" + c.missing;
    Terminal terminal;
    int out = -1;
    testing_support::StartedProgram run = start({"missing-end", (dir / "in").string(), std::to_string(target.size()),
                                                 hex32(crc_of(target)), (dir / "source").string()},
                                                {}, terminal, &out);
    const std::string shown = read_from(terminal.ours).text;
    const std::string printed = read_from(out).text;
    ::close(out);
    EXPECT_EQ(run.wait(testing_support::PROGRAM_DEADLINE, shown), 0);
    EXPECT_EQ(shown, c.notes);
    EXPECT_TRUE(printed.ends_with(c.stdout_tail)) << printed;
  }
}

// On a terminal, the note after a scan that skipped bytes it could not
// read counts the stretches, after the lines that named them.
TEST(Terminal, NotesCountTheStretchesSkipped) {
#if TESTING_EMULATED
  GTEST_SKIP() << "the fault library is preloaded here into the program itself, not an emulator";
#endif
  TempDir dir;
  std::mt19937 rng(13);
  std::string source(2 << 20, '\0'), gap(100, '\0');
  for (char& c : source) c = static_cast<char>(rng());
  for (char& c : gap) c = static_cast<char>(rng());
  source.replace(1 << 20, gap.size(), gap);
  const std::string path = (dir / "source").string();
  write_file(path, source);
  write_file(dir / "in", "0123456789");
  const std::string target = "0123456789" + gap;
  Terminal terminal;
  int out = -1;
  StartedProgram run =
      start({"--skip-unreadable", "missing-end", (dir / "in").string(), std::to_string(target.size()),
             hex32(crc_of(target)), path},
            {{"LD_PRELOAD", FAULT_INJECT_PATH},
             {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:allocator_may_return_null=1"},
             {"FAULT_PATH", path},
             {"FAULT_RANGE", "100000-100010,500000-500010"}},
            terminal, &out);
  const std::string shown = read_from(terminal.ours).text;
  const std::string printed = read_from(out).text;
  ::close(out);
  EXPECT_EQ(run.wait(testing_support::PROGRAM_DEADLINE, shown), 0);
  const std::string skipped = "Skipped unreadable bytes 100000-102399 of source_file \"" + path +
                              "\"\nSkipped unreadable bytes 500000-503807 of source_file \"" + path + "\"\n";
  EXPECT_EQ(shown,
            skipped +
                "Note: 1 window has the needed CRC-32; name an output_file to write it. 2 stretches of the "
                "source could not be read and were skipped: no window over them was tested.\n");
  EXPECT_TRUE(printed.ends_with("Found at 1048576, md5 " + md5_hex(target) + "\n")) << printed;
}

}  // namespace
