#pragma once

// Test support: runs a built program and captures what it did.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Whether AddressSanitizer is built in: GCC says so with a macro, clang
// with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define TESTING_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTING_UNDER_ASAN 1
#endif
#endif

// Skips the test it opens where an address-space limit cannot be set on a
// program: under AddressSanitizer, which needs an unlimited one, and under
// qemu-user, which takes the emulated program's at its start.
#if defined(TESTING_UNDER_ASAN)
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMITS() GTEST_SKIP() << "the sanitizers need an unlimited address space"
#elif TESTING_EMULATED
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMITS() \
  GTEST_SKIP() << "qemu-user takes the emulated program's address space at its start"
#else
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMITS() static_cast<void>(0)
#endif

namespace testing_support {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  // Processor time the program used (user and system), which a loaded
  // machine stretches far less than the time on the clock.
  std::chrono::microseconds cpu_time{0};
};

// How long a test lets a program it started run. A deadline only catches a
// program that hangs (or a test that stopped draining it), so it is many
// times what any run takes on a loaded machine, and still well inside the
// time ctest gives a whole test, so that the test fails on its own, with
// what the program had written.
inline constexpr std::chrono::seconds PROGRAM_DEADLINE{300};

class ReachableCopy;

struct RunOptions {
  // A file-size limit; past it the kernel sends SIGXFSZ, which the
  // programs ignore so that the write fails with EFBIG.
  std::optional<std::uint64_t> file_size_limit;
  // An address-space limit, so that ordinary sizes run out of memory.
  std::optional<std::uint64_t> address_space_limit = std::nullopt;
  std::filesystem::path cwd;  // empty: the current directory
  // Environment variables set for the program, such as FAULT_* (below).
  std::vector<std::pair<std::string, std::string>> env = {};
  // Preloads the fault-injection library (testing/fault_inject.cc), which
  // the FAULT_* variables steer.
  bool inject_faults = false;
  // Standard output to this file instead of being captured; empty: closed;
  // "|": a pipe nobody reads, with SIGPIPE ignored so writes fail with EPIPE.
  std::optional<std::string> stdout_to = std::nullopt;
  // Called with the program's process id while it runs, before it is
  // waited for. Should it throw, the program is killed and reaped first.
  std::function<void(int pid)> while_running = nullptr;
  // Past this, the program and everything it started are killed and the
  // test fails, showing what the program wrote (status 137).
  std::chrono::seconds deadline = PROGRAM_DEADLINE;
  // Runs the program as this user (and group of the same number), with no
  // other groups, from a ReachableCopy of it (and of the fault library);
  // where that cannot be done, or that user cannot reach the copy either,
  // the status is CANNOT_SWITCH_USER.
  std::optional<unsigned> as_user = std::nullopt;
  // The fault library preloaded from these copies instead of the build
  // tree: for a program that becomes another user itself (setpriv).
  const ReachableCopy* copies = nullptr;
};

constexpr int CANNOT_SWITCH_USER = 99;
constexpr unsigned NOBODY = 65534;

// Options that preload the fault-injection library, steered by env: the
// FAULT_* variables (testing/fault_inject.cc) and any others.
inline RunOptions with_faults(std::vector<std::pair<std::string, std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  options.inject_faults = true;
  return options;
}

// The ways a program may find getrandom refused (ENOSYS on an old kernel,
// EPERM or ENOSYS under a seccomp filter), with /dev/urandom read in pieces,
// interrupted, or failing: what FAULT_* sets, and the errno of the failure
// the run must report (0: /dev/urandom serves, and the run is as normal).
struct SecretFault {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  int error = 0;
};
const std::vector<SecretFault>& secret_faults();

// Options that stop the program at the nth matching call of `call` (a
// FAULT_CALL name, counted as FAULT_PATH and the rest of env say), run
// `act` while it waits there, then let the call go ahead.
RunOptions paused_at(const std::string& call, long nth, std::function<void()> act,
                     std::vector<std::pair<std::string, std::string>> env = {});

// Runs program with args as given (byte strings, not split by a shell), in
// a process group of its own, until it ends or options.deadline passes.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// Whether a run that met an allocation failure ended in order, against the
// same run without one (normal): never by a signal; either with normal's
// status and output, or with `failed` as its status, a part of normal's
// output that ends where a line does, and one line on standard error (the
// blank lines of its layout aside) saying that memory ran out.
::testing::AssertionResult ended_in_order(const Outcome& got, const Outcome& normal, int failed);

// Runs program with args once for each n from 1 to `last`, the n-th
// allocation (malloc) failing, with env; each run must end in order
// (ended_in_order), and run `last` as normal, past every allocation.
// before_each readies the files before each run and after_each checks
// them, given the outcome.
void sweep_failed_allocations(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env, long last,
                              int failed, const std::function<void()>& before_each,
                              const std::function<void(const Outcome&)>& after_each);

// Runs program with args under address-space limits from where the dynamic
// loader can first load it and hand over to it (program --version runs),
// 64 KiB more each time, until a run ends as
// normal: each must end in order (ended_in_order), through every
// allocation that the program's start and its run can make fail.
void sweep_address_space_limits(const std::string& program, const std::vector<std::string>& args, int failed,
                                const std::function<void()>& before_each,
                                const std::function<void(const Outcome&)>& after_each);

// Runs program with args and, last, the name bash gives a process
// substitution whose bytes go to the file `into`: program args >(cat > into).
// Returns once that cat is done too, with the name the program was given.
std::pair<Outcome, std::string> run_into_substitution(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& into);

// For tests that start a program themselves: the child calls this first,
// so that the program and anything it starts can be killed together.
void own_process_group();

// How a wait for a program ended.
struct Waited {
  int status = -1;      // the exit status, or 128 + the signal (137 when killed here)
  bool killed = false;  // it ran past the deadline and was killed here
  std::chrono::microseconds cpu_time{0};
};

// Waits for pid, started after own_process_group(), until `until`; past
// it kills its process group and reaps it. The caller that gets `killed`
// fails its test with what it saw of the program.
Waited wait_until(int pid, std::chrono::steady_clock::time_point until);

// A program a test started itself, after own_process_group(): waited for
// with a deadline, and killed with its group and reaped should the test
// leave without waiting (an assertion that failed), so that nothing is
// left running.
class StartedProgram {
 public:
  explicit StartedProgram(int pid) : pid_(pid) {}
  StartedProgram(StartedProgram&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  StartedProgram& operator=(StartedProgram&&) = delete;
  ~StartedProgram();

  int pid() const { return pid_; }
  // Waits until it ends, at most `limit`; past it kills it and fails the
  // test, showing `seen` (what the test read from it). Once only. Its exit
  // status as a shell shows it.
  int wait(std::chrono::seconds limit = PROGRAM_DEADLINE, std::string_view seen = {});

 private:
  int pid_;
};

// The writing end of a FIFO that a program reads: opened once the program
// has opened it, written as the program takes the bytes. No wait on the
// program outlasts PROGRAM_DEADLINE; one that would, or a program that
// ended first, throws.
class FifoWriter {
 public:
  FifoWriter(const std::filesystem::path& fifo, const StartedProgram& reader);
  ~FifoWriter() { close(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  void write(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
};

// A pipe whose ends a program run here inherits (they stay open across
// exec), so that it may be named to the program: /dev/fd/N for write_end().
class InheritedPipe {
 public:
  InheritedPipe();
  ~InheritedPipe();
  InheritedPipe(const InheritedPipe&) = delete;
  InheritedPipe& operator=(const InheritedPipe&) = delete;

  int write_end() const { return fds_[1]; }
  // Once the program is done: closes the writing end and reads all it got.
  // The pipe holds what the kernel buffers (64 KiB by default) and no more.
  std::string drain();

 private:
  int fds_[2] = {-1, -1};
};

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// A fresh directory for one test, removed when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names in the directory, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// Copies of a program built here and of the fault libraries, in a fresh
// directory that every user may enter. A program run as another user
// cannot reach the build tree when the checkout lies under a directory
// only its owner may enter (a 0700 home, a mktemp -d folder). Under an
// emulator the program is left where it is: the emulator's wrapper names
// the build tree itself. Removed with it.
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::filesystem::path& program);
  const std::filesystem::path& program() const { return program_; }
  // The fault library to preload: the one that fails malloc too, or not.
  std::filesystem::path fault_library(bool with_malloc) const;

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

// Where a system's program is (/usr/sbin, /sbin, /usr/bin, /bin), for a
// test that makes its fixtures with it (mkfs.ext4, tar); nothing where it
// is not installed.
std::optional<std::string> system_program(const std::string& name);

// CRC-32 of a string, and a CRC as the programs print it: 8 hex digits.
std::uint32_t crc_of(const std::string& bytes);
std::string hex32(std::uint32_t value);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Writes bytes over the file's own at `at`, in place, as another program
// changes a file that is being read.
void overwrite(const std::filesystem::path& path, std::uint64_t at, std::string_view bytes);
// Makes bytes [at, at + len) of a file a hole, as another program may while
// it is being read: they read as zeros from then on.
void punch_hole(const std::filesystem::path& path, std::uint64_t at, std::uint64_t len);
// A file of `size` zero bytes, holes that cost neither time nor space, with
// pieces written over them at their offsets: a file of gigabytes made at
// once. On this machine's file systems holes come in whole 4 KiB blocks.
void write_sparse(const std::filesystem::path& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string_view>>& pieces);

}  // namespace testing_support
