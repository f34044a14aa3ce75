#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "crc32/crc32.h"

namespace testing_support {

namespace fs = std::filesystem;

std::uint32_t crc_of(const std::string& bytes) {
  return crc32::crc32_of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string hex32(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", value);
  return buf;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void overwrite(const fs::path& path, std::uint64_t at, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("pwrite failed");
}

void punch_hole(const fs::path& path, std::uint64_t at, std::uint64_t len) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  const int done = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                               static_cast<off_t>(len));
  ::close(fd);
  if (done != 0) throw std::runtime_error("fallocate failed");
}

void write_sparse(const fs::path& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string_view>>& pieces) {
  write_file(path, "");
  fs::resize_file(path, size);
  for (const auto& [at, bytes] : pieces) overwrite(path, at, bytes);
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "repair_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TempDir::names() const { return names_in(path_); }

RunOptions paused_at(const std::string& call, long nth, std::function<void()> act,
                     std::vector<std::pair<std::string, std::string>> env) {
  static int made = 0;
  const fs::path marker = fs::temp_directory_path() /
                          ("repair_pause_" + std::to_string(::getpid()) + "_" + std::to_string(++made));
  env.emplace_back("FAULT_CALL", call);
  env.emplace_back("FAULT_NTH", std::to_string(nth));
  env.emplace_back("FAULT_EFFECT", "pause");
  env.emplace_back("FAULT_PAUSE_FILE", marker.string());
  RunOptions options = with_faults(std::move(env));
  options.while_running = [marker, act = std::move(act)](int pid) {
    // Until the program pauses, or ends without pausing.
    for (;;) {
      if (fs::exists(marker)) {
        act();
        fs::remove(marker);
        return;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        throw std::runtime_error("the program ended before it paused");
      }
      ::usleep(1000);
    }
  };
  return options;
}

std::pair<Outcome, std::string> run_into_substitution(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const fs::path& into) {
  // The substitution's name is printed first, then taken off the output.
  // It lives only as long as the command it is part of: run, here.
  static const std::string script =
      "into=$1; shift; run() { printf '%s\\n' \"${!#}\"; \"$@\"; }; "
      "run \"$@\" >(cat > \"$into\"); status=$?; wait $!; exit $status";
  std::vector<std::string> bash_args = {"-c", script, "bash", into.string(), program};
  bash_args.insert(bash_args.end(), args.begin(), args.end());
  Outcome outcome = run_program("/bin/bash", bash_args);
  const std::size_t end = outcome.out.find('\n');
  if (end == std::string::npos) return {std::move(outcome), ""};
  std::string name = outcome.out.substr(0, end);
  outcome.out.erase(0, end + 1);
  return {std::move(outcome), std::move(name)};
}

InheritedPipe::InheritedPipe() {
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

InheritedPipe::~InheritedPipe() {
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string InheritedPipe::drain() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
  std::string got;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fds_[0], block, sizeof block);
    if (n > 0) {
      got.append(block, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return got;
    }
  }
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
  // Output goes to files, so neither stream can fill a pipe and stall.
  TempDir capture;
  const fs::path out_path = capture / "out", err_path = capture / "err";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) std::_Exit(126);
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) {
      std::_Exit(126);
    }
    if (options.stdout_to) {
      int unread[2];
      if (options.stdout_to->empty()) {
        ::close(1);
      } else if (*options.stdout_to == "|") {
        if (::pipe(unread) != 0 || ::dup2(unread[1], 1) < 0) std::_Exit(126);
        ::close(unread[0]);
        ::close(unread[1]);
        std::signal(SIGPIPE, SIG_IGN);
      } else if (!std::freopen(options.stdout_to->c_str(), "w", stdout)) {
        std::_Exit(126);
      }
    }
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*options.as_user) != 0 ||
                            ::setuid(*options.as_user) != 0)) {
      std::_Exit(CANNOT_SWITCH_USER);
    }
    if (options.inject_faults) {
      const char* call = std::getenv("FAULT_CALL");
      const std::string library =
          call && std::string_view(call) == "malloc" ? FAULT_INJECT_MALLOC_PATH : FAULT_INJECT_PATH;
#if TESTING_EMULATED
      // The program runs under qemu-user (CMakeLists.txt), which hands this
      // to the emulated program alone: the shell and the emulator in between
      // are the build machine's and could not load it.
      ::setenv("QEMU_SET_ENV", ("LD_PRELOAD=" + library).c_str(), 1);
#else
      ::setenv("LD_PRELOAD", library.c_str(), 1);
#endif
      // The sanitizers' runtime must come first among loaded libraries
      // unless told otherwise.
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:allocator_may_return_null=1", 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::_Exit(127);
  }
  if (options.while_running) options.while_running(pid);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
  }
  Outcome outcome;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

}  // namespace testing_support
