/*
 * Runs programs under test in child processes, optionally with limits, injected faults or another
 * user, and gathers exit status, output and processor time. A run goes from run_program through
 * fork and exec to wait_until, which reaps the child or kills its process group at the deadline;
 * the captured files are read only after that. Parent and child share just the paths and options
 * settled before the fork. The sweeps repeat such runs under ever later allocation failures or
 * rising memory limits and compare each with an undisturbed one. Helpers for files, pipes and
 * FIFOs prepare what the programs read and write.
 */
#include "common/testing/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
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
#include <thread>

#include "crc32/crc32.h"

namespace testing_support {

namespace fs = std::filesystem;

std::uint32_t crc_of(const std::string& bytes) {
  // The length comes from size(), so zero bytes inside the string are part of the checksum.
  return crc32::crc32_of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<std::string> system_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    // The first directory holding an executable of that name wins, so /usr/sbin is preferred over
    // /bin.
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return std::nullopt;
}

std::string hex32(std::uint32_t value) {
  // Eight digits and the terminating zero; 255 becomes "000000ff".
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", value);
  return buf;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
  // file.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void overwrite(const fs::path& path, std::uint64_t at, std::string_view bytes) {
  // Neither O_CREAT nor O_TRUNC: the file must exist already, and the bytes outside the written
  // range stay as they are.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
  ::close(fd);
  // A short write counts as a failure too. The size is cast to the signed type so that a result of
  // -1 compares correctly.
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("pwrite failed");
}

void punch_hole(const fs::path& path, std::uint64_t at, std::uint64_t len) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  // Punching a hole requires FALLOC_FL_KEEP_SIZE, so the file's length stays the same even where
  // the range reaches its end.
  const int done = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                               static_cast<off_t>(len));
  ::close(fd);
  if (done != 0) throw std::runtime_error("fallocate failed");
}

void write_sparse(const fs::path& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string_view>>& pieces) {
  // Emptying the file first drops old contents, so that the resize below leaves nothing but a
  // hole. Pieces are then written in the order given: where two overlap, the later one stays, and
  // one that reaches past size makes the file longer.
  write_file(path, "");
  fs::resize_file(path, size);
  for (const auto& [at, bytes] : pieces) overwrite(path, at, bytes);
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "repair_test_XXXXXX").string();
  // mkdtemp replaces the six X's inside the string itself, which is why the pattern is a
  // modifiable local and is kept as the path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload taking an error code is used because a destructor must not throw; a failed
  // removal is passed over.
  fs::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so sorting is what lets tests compare the result
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TempDir::names() const { return names_in(path_); }

namespace {

// A copy of file in dir that anyone may read and run.
fs::path copied_for_all(const fs::path& file, const fs::path& dir) {
  const fs::path copy = dir / file.filename();
  // This throws if the copy exists already, so two files of the same name cannot go into one
  // directory.
  fs::copy_file(file, copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

}  // namespace

// program_ starts as the path given and keeps it under emulation; otherwise the body replaces it
// with the copy's path. dir_ is declared before program_, so the directory exists by the time the
// body runs.
ReachableCopy::ReachableCopy(const fs::path& program) : program_(program) {
#if !TESTING_EMULATED
  // Entered, not listed, by others: mkdtemp made it its owner's alone.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  program_ = copied_for_all(program, dir_.path());
  (void)copied_for_all(FAULT_INJECT_PATH, dir_.path());
  (void)copied_for_all(FAULT_INJECT_MALLOC_PATH, dir_.path());
#endif
}

fs::path ReachableCopy::fault_library(bool with_malloc) const {
  const fs::path built = with_malloc ? FAULT_INJECT_MALLOC_PATH : FAULT_INJECT_PATH;
#if TESTING_EMULATED
  return built;
#else
  // copied_for_all keeps the file name, so the name of the built library also finds its copy.
  return dir_.path() / built.filename();
#endif
}

const std::vector<SecretFault>& secret_faults() {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Takes the environment by value and adds the getrandom refusal to it, so each row below joins
  // one refusal with at most one /dev/urandom fault.
  const auto refused = [](const char* error, Env then) {
    then.emplace_back("FAULT_GETRANDOM", error);
    return then;
  };
  // Every matching call, but the first only for an interruption: one
  // each time would never end.
  const auto urandom = [](const char* call, const char* effect, const char* error) {
    return Env{{"FAULT_CALL", call},
               {"FAULT_PATH", "/dev/urandom"},
               {"FAULT_EFFECT", effect},
               {"FAULT_ERRNO", error},
               {"FAULT_EVERY", std::string_view(effect) == "eintr" ? "0" : "1"}};
  };
  // Built once, on the first call, and shared by reference afterwards. In "no urandom", for
  // example, getrandom is refused with 38 and the openat of /dev/urandom fails with 2, so the run
  // must report ENOENT.
  static const std::vector<SecretFault> faults{
      {"getrandom ENOSYS", refused("38", {}), 0},
      {"getrandom EPERM", refused("1", {}), 0},
      {"urandom read in pieces", refused("38", urandom("read", "short", "5")), 0},
      {"urandom read interrupted", refused("1", urandom("read", "eintr", "5")), 0},
      {"no urandom", refused("38", urandom("openat", "fail", "2")), ENOENT},
      {"urandom read fails", refused("1", urandom("read", "fail", "5")), EIO},
  };
  return faults;
}

RunOptions paused_at(const std::string& call, long nth, std::function<void()> act,
                     std::vector<std::pair<std::string, std::string>> env) {
  static int made = 0;
  // Process id and counter together keep markers apart, both between test processes running at
  // once and between calls within one.
  const fs::path marker = fs::temp_directory_path() /
                          ("repair_pause_" + std::to_string(::getpid()) + "_" + std::to_string(++made));
  env.emplace_back("FAULT_CALL", call);
  env.emplace_back("FAULT_NTH", std::to_string(nth));
  env.emplace_back("FAULT_EFFECT", "pause");
  env.emplace_back("FAULT_PAUSE_FILE", marker.string());
  RunOptions options = with_faults(std::move(env));
  // The deadline is copied here, when the options are made: a caller who changes options.deadline
  // later does not change how long this waits for the pause. The clock itself starts when
  // run_program calls the function.
  options.while_running = [marker, act = std::move(act), until = options.deadline](int pid) {
    // Until the program pauses, or ends without pausing; run_program kills
    // it when this throws.
    const auto deadline = std::chrono::steady_clock::now() + until;
    for (;;) {
      if (fs::exists(marker)) {
        act();
        fs::remove(marker);
        return;
      }
      int status = 0;
      // This check reaps the program. When run_program then catches the exception, its wait_until
      // finds no such child and returns without sending a signal to a process id that may be in
      // use again.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        throw std::runtime_error("the program ended before it paused");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the program did not pause before its deadline");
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
  // With -c, bash takes the first word after the script as $0. The word "bash" fills that place,
  // so that into arrives as $1 and, after the shift, "$@" is the program with its arguments.
  std::vector<std::string> bash_args = {"-c", script, "bash", into.string(), program};
  bash_args.insert(bash_args.end(), args.begin(), args.end());
  Outcome outcome = run_program("/bin/bash", bash_args);
  const std::size_t end = outcome.out.find('\n');
  // Without a line feed the name was never printed whole, so the output is handed back untouched
  // with an empty name.
  if (end == std::string::npos) return {std::move(outcome), ""};
  std::string name = outcome.out.substr(0, end);
  // Output "/dev/fd/63\nok\n" is split into the name "/dev/fd/63" and the program's own "ok\n".
  outcome.out.erase(0, end + 1);
  return {std::move(outcome), std::move(name)};
}

InheritedPipe::InheritedPipe() {
  // Plain pipe, without O_CLOEXEC, is what keeps both ends open in the program across exec.
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

InheritedPipe::~InheritedPipe() {
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string InheritedPipe::drain() {
  // The writing end must be closed before reading: while this process holds it, read would wait
  // for more bytes and never report the end.
  if (fds_[1] >= 0) ::close(fds_[1]);
  // Marks the end as closed, so that neither the destructor nor a second drain closes a number
  // that may belong to another file by then.
  fds_[1] = -1;
  std::string got;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fds_[0], block, sizeof block);
    if (n > 0) {
      // End of file and any error but an interruption finish the loop alike, returning what was
      // read up to then.
      got.append(block, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return got;
    }
  }
}

// The caller becomes leader of a new group whose number is its own process id, which is why
// wait_until can signal the group as -pid.
void own_process_group() { ::setpgid(0, 0); }

Waited wait_until(int pid, std::chrono::steady_clock::time_point until) {
  Waited waited;
  int status = 0;
  rusage usage{};
  // Polled: short runs, the most common, are seen ending within a
  // millisecond or so, long ones cost a check every 10 ms.
  auto nap = std::chrono::microseconds(100);
  for (;;) {
    // wait4 gives the resource usage along with the status; with WNOHANG it returns 0 while the
    // child still runs.
    const pid_t got = ::wait4(pid, &status, WNOHANG, &usage);
    if (got == pid) break;
    // The result keeps its defaults here: status -1 and not killed.
    if (got < 0 && errno != EINTR) return waited;  // not ours to wait for (reaped already)
    // The deadline is checked only after the child was found running, so one that has ended is
    // never reported as killed. Passing time_point::min() makes this true at once, which callers
    // use to kill without waiting.
    if (std::chrono::steady_clock::now() > until) {
      // The group: a shell and what it started go too.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Waiting without WNOHANG is fine now, since SIGKILL can be neither caught nor ignored. Only
      // an interrupted wait is repeated.
      while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      waited.killed = true;
      break;
    }
    std::this_thread::sleep_for(nap);
    // The naps run 100, 200, 400 microseconds and so on up to 6400, then stay at 10 ms.
    nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(10));
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  waited.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  waited.cpu_time = micros(usage.ru_utime) + micros(usage.ru_stime);
  return waited;
}

StartedProgram::~StartedProgram() {
  // pid_ is -1 once wait was called or the object was moved from, and then there is nothing left
  // to kill.
  if (pid_ > 0) (void)wait_until(pid_, std::chrono::steady_clock::time_point::min());
}

int StartedProgram::wait(std::chrono::seconds limit, std::string_view seen) {
  // pid_ is cleared before the wait, so the destructor does not signal a process that was reaped
  // here. A limit of 0 lets a program that has ended give its status and kills one still running.
  const Waited waited = wait_until(std::exchange(pid_, -1), std::chrono::steady_clock::now() + limit);
  if (waited.killed) {
    ADD_FAILURE() << (limit.count() == 0
                          ? std::string("killed, still running when the test stopped reading it")
                          : "killed after its deadline of " + std::to_string(limit.count()) + " s")
                  << "; the test had seen (" << seen.size() << " bytes, the last 2000):\n"
                  << seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 2000));
  }
  return waited.status;
}

namespace {

// Whether the process has ended, leaving it to be reaped.
bool has_ended(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child in place, so that StartedProgram can still collect its status.
  // si_pid stays 0 from the initializer while the child runs. A failing waitid, as for a child
  // reaped before, counts as ended.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

}  // namespace

FifoWriter::FifoWriter(const fs::path& fifo, const StartedProgram& reader) {
  // Without a reader a non-blocking open fails (ENXIO) instead of waiting.
  const auto until = std::chrono::steady_clock::now() + PROGRAM_DEADLINE;
  // Every throw in this loop happens while no descriptor is open, so nothing leaks although the
  // destructor does not run for an object whose constructor threw.
  while ((fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO && errno != EINTR) throw std::runtime_error("cannot open the FIFO");
    if (has_ended(reader.pid())) throw std::runtime_error("the program ended before it opened the FIFO");
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("the program never opened the FIFO");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FifoWriter::write(std::string_view bytes) {
  // One deadline covers the whole call, not each piece written.
  const auto until = std::chrono::steady_clock::now() + PROGRAM_DEADLINE;
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("the program stopped reading the FIFO");
    // Waiting at most 100 ms at a time brings the loop back to its deadline check even when the
    // reader takes nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("the FIFO's reader went away");
    // A non-blocking write may take only part of the bytes; the rest goes round again.
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FifoWriter::close() {
  // Closing is what shows the reader the end of its input. A second call, such as the destructor's
  // after an explicit close, does nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
  // Output goes to files, so neither stream can fill a pipe and stall.
  TempDir capture;
  const fs::path out_path = capture / "out", err_path = capture / "err";
  // Made before the fork: the child only execs.
  std::optional<ReachableCopy> own_copies;
  if (options.as_user && !options.copies) own_copies.emplace(program);
  const ReachableCopy* copies = options.copies ? options.copies : own_copies ? &*own_copies : nullptr;
  // With as_user it is the copy that is executed, so copies supplied by the caller must be of this
  // same program. Without as_user the program runs from its own path and copies matter only for
  // the fault library. argv[0] is program either way.
  const std::string run = options.as_user ? copies->program().string() : program;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    own_process_group();
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) std::_Exit(126);
    // Opened before the user is switched: the capture directory belongs to its owner alone, but
    // files already open stay usable afterwards.
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) {
      std::_Exit(126);
    }
    if (options.stdout_to) {
      int unread[2];
      // Relative names are resolved in options.cwd, as the directory was changed above. In all
      // these cases the capture file stays empty, and so does Outcome::out.
      if (options.stdout_to->empty()) {
        ::close(1);
      } else if (*options.stdout_to == "|") {
        if (::pipe(unread) != 0 || ::dup2(unread[1], 1) < 0) std::_Exit(126);
        ::close(unread[0]);
        ::close(unread[1]);
        // An ignored signal stays ignored across exec, so the program sees the failed write
        // instead of being ended by it.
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
    // Set before the fault library is chosen below, since that choice reads FAULT_CALL from the
    // environment. Values given here replace inherited ones.
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    // The groups are changed first: after setuid the process no longer has the right to change
    // them.
    if (options.as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*options.as_user) != 0 ||
                            ::setuid(*options.as_user) != 0)) {
      std::_Exit(CANNOT_SWITCH_USER);
    }
    // Where even the copy is out of that user's reach (a temporary
    // directory only its owner may enter), the test cannot run here.
    if (options.as_user && ::access(run.c_str(), X_OK) != 0) std::_Exit(CANNOT_SWITCH_USER);
    if (options.inject_faults) {
      const char* call = std::getenv("FAULT_CALL");
      const bool with_malloc = call && std::string_view(call) == "malloc";
      const std::string library = copies        ? copies->fault_library(with_malloc).string()
                                  : with_malloc ? FAULT_INJECT_MALLOC_PATH
                                                : FAULT_INJECT_PATH;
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
    ::execv(run.c_str(), argv.data());
    // Reached only if execv failed. _Exit skips the exit handlers and stream buffers copied from
    // the test process, which are the parent's to run and flush.
    std::_Exit(127);
  }
  // Set in the parent too, so that a kill cannot come before the child has
  // made its group.
  ::setpgid(pid, pid);
  // Time spent in while_running counts towards this deadline, which is taken before it is called.
  const auto until = std::chrono::steady_clock::now() + options.deadline;
  if (options.while_running) {
    try {
      options.while_running(pid);
    } catch (...) {
      (void)wait_until(pid, std::chrono::steady_clock::time_point::min());
      throw;
    }
  }
  const Waited waited = wait_until(pid, until);
  Outcome outcome;
  outcome.status = waited.status;
  outcome.cpu_time = waited.cpu_time;
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  // Added as a non-fatal failure, so the caller still gets the outcome with status 137.
  if (waited.killed) {
    std::string command = program;
    for (const auto& arg : args) command += " " + arg;
    ADD_FAILURE() << "killed after its deadline of " << options.deadline.count() << " s: " << command
                  << "\nstandard output so far (" << outcome.out.size() << " bytes, the last 2000):\n"
                  << outcome.out.substr(outcome.out.size() - std::min<std::size_t>(outcome.out.size(), 2000))
                  << "\nstandard error so far:\n"
                  << outcome.err.substr(0, 2000);
  }
  return outcome;
}

}  // namespace testing_support

namespace testing_support {

namespace {

// The text without the line feeds that lead and end it.
std::string_view trimmed_lines(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

std::string described(const Outcome& got) {
  return "status " + std::to_string(got.status) + ", standard output \"" + got.out + "\", standard error \"" +
         got.err + "\"";
}

// A run, given the deadline and environment of the sweeps.
Outcome run_for_sweep(const std::string& program, const std::vector<std::string>& args, RunOptions options,
                      const std::function<void()>& before_each) {
  // Replaces whatever deadline the options carried, so that a hang in one of many runs does not
  // hold up the sweep for long.
  options.deadline = std::chrono::seconds(60);
  if (before_each) before_each();
  return run_program(program, args, options);
}

}  // namespace

::testing::AssertionResult ended_in_order(const Outcome& got, const Outcome& normal, int failed) {
  // Checked first because a failed allocation need not show: the program may do without it, or may
  // never reach it.
  if (got.status == normal.status && got.out == normal.out && got.err == normal.err) {
    return ::testing::AssertionSuccess();
  }
  // A death by signal ends here, its status being 128 or more and so different from the expected
  // `failed`.
  if (got.status != failed) return ::testing::AssertionFailure() << described(got);
  // If normal output is "a\nb\n", then "" and "a\n" pass, while "a\nb" is refused although it is a
  // prefix.
  if (!normal.out.starts_with(got.out) || !(got.out.empty() || got.out.ends_with('\n'))) {
    return ::testing::AssertionFailure() << "not whole lines of the normal output: " << described(got);
  }
  const std::string_view line = trimmed_lines(got.err);
  const bool one_line = !line.empty() && line.find('\n') == std::string_view::npos;
  if (!one_line || !(line.ends_with("Kind(OutOfMemory)") || line.find("kind: OutOfMemory") != line.npos)) {
    return ::testing::AssertionFailure() << "not one out-of-memory line: " << described(got);
  }
  return ::testing::AssertionSuccess();
}

void sweep_failed_allocations(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env, long last,
                              int failed, const std::function<void()>& before_each,
                              const std::function<void(const Outcome&)>& after_each) {
  RunOptions plain;
  plain.env = env;
  const Outcome normal = run_for_sweep(program, args, plain, before_each);
  // A fatal assertion returns from this function only; without a good run to compare with, the
  // sweep is not begun.
  ASSERT_EQ(normal.status, 0) << described(normal);
  if (after_each) after_each(normal);
  for (long n = 1; n <= last; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    // A fresh copy each time, so that only one FAULT_NTH is ever in the list.
    auto faulty_env = env;
    faulty_env.emplace_back("FAULT_CALL", "malloc");
    faulty_env.emplace_back("FAULT_NTH", std::to_string(n));
    const Outcome got = run_for_sweep(program, args, with_faults(faulty_env), before_each);
    EXPECT_TRUE(ended_in_order(got, normal, failed));
    if (after_each) after_each(got);
    // A run that prints everything shows that `last` was high enough. If this fails after the
    // program has come to allocate more, `last` needs raising.
    if (n == last) {
      EXPECT_EQ(got.out, normal.out) << "the sweep ended before the run's last allocation";
    }
  }
}

void sweep_address_space_limits(const std::string& program, const std::vector<std::string>& args, int failed,
                                const std::function<void()>& before_each,
                                const std::function<void(const Outcome&)>& after_each) {
  const Outcome normal = run_for_sweep(program, args, {}, before_each);
  ASSERT_EQ(normal.status, 0) << described(normal);
  // Calls before_each for the search runs as well, while after_each sees only the normal run and
  // the limits tried with the real arguments.
  const auto run_under = [&](std::uint64_t limit, const std::vector<std::string>& with) {
    RunOptions options;
    options.address_space_limit = limit;
    return run_for_sweep(program, with, options, before_each);
  };
  // The least limit at which the dynamic loader maps the program and its
  // libraries and hands over to it, in steps of 64 KiB: below it nothing
  // of the program runs. Found with --version, which does next to nothing
  // once loaded: a loader short of room either ends the program with 127
  // ("error while loading shared libraries") or, where a mapping it made
  // leaves too little for its own next step, crashes inside itself, which
  // from outside looks like the program's crash. The loader's work is the
  // same whatever the arguments.
  const std::vector<std::string> version{"--version"};
  const auto loaded = [](const Outcome& got) { return got.status == 0 && !got.out.empty(); };
  constexpr std::uint64_t STEP = 64 << 10;
  // 1 GiB in steps of 64 KiB is 16384, so the first limit tried is step 8192, or 512 MiB, and
  // about 14 runs settle the search.
  std::uint64_t low = 1, high = (1ull << 30) / STEP;  // in steps; at high it loads
  // Throughout, every step below low is taken as too small and high as enough; this relies on a
  // limit that loads the program being enough at any larger size too. When the two meet, high is
  // the least step that loads.
  while (low < high) {
    const std::uint64_t mid = (low + high) / 2;
    if (loaded(run_under(mid * STEP, version))) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // 64 MiB past the loader's need is more than any run here takes.
  for (std::uint64_t limit = high * STEP; limit < high * STEP + (64 << 20); limit += STEP) {
    SCOPED_TRACE("address space limit " + std::to_string(limit));
    const Outcome got = run_under(limit, args);
    EXPECT_TRUE(ended_in_order(got, normal, failed));
    if (after_each) after_each(got);
    // The first run that ends as normal finishes the sweep; more room would not bring out further
    // failures.
    if (got.status == normal.status && got.out == normal.out) return;
  }
  ADD_FAILURE() << "no limit let the run end as normal";
}

}  // namespace testing_support
