#pragma once

// Test support: runs a built program and captures what it did.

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

namespace testing_support {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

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
  // waited for.
  std::function<void(int pid)> while_running = nullptr;
  // Runs the program as this user (and group of the same number), with no
  // other groups; where that cannot be done, the status is CANNOT_SWITCH_USER.
  std::optional<unsigned> as_user = std::nullopt;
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

// Options that stop the program at the nth matching call of `call` (a
// FAULT_CALL name, counted as FAULT_PATH and the rest of env say), run
// `act` while it waits there, then let the call go ahead.
RunOptions paused_at(const std::string& call, long nth, std::function<void()> act,
                     std::vector<std::pair<std::string, std::string>> env = {});

// Runs program with args as given (byte strings, not split by a shell).
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// Runs program with args and, last, the name bash gives a process
// substitution whose bytes go to the file `into`: program args >(cat > into).
// Returns once that cat is done too, with the name the program was given.
std::pair<Outcome, std::string> run_into_substitution(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& into);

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
