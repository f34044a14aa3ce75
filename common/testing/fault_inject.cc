// A library the tests preload into a program to make one of its system
// calls misbehave, chosen by the environment:
//
//   FAULT_CALL    read, pread, write, fsync, openat, rename (renameat too),
//                 linkat, fchmod, seek_data (lseek with SEEK_DATA: where data
//                 follows),
//                 seek_set (lseek with SEEK_SET: the file position set),
//                 pthread_create, or malloc (only allocations of at least
//                 FAULT_MIN_SIZE bytes are counted; a failure is ENOMEM)
//   FAULT_NTH     the first call that misbehaves, counting from 1 (default 1)
//   FAULT_EVERY   after it, every k-th call misbehaves too (default: none)
//   FAULT_PATH    count only calls on files whose path contains this
//   FAULT_AT      count only calls at this offset of the file (pread's
//                 offset, seek_data's starting point): one read among
//                 several threads' reads, whatever their order
//   FAULT_THREAD  main: count only calls made on the program's first thread;
//                 other: only those made on any other thread
//   FAULT_EFFECT  fail (with FAULT_ERRNO, default EIO), eintr, short (half
//                 the bytes, at least one), zero (no bytes),
//                 short_then_fail (short, and the next counted call fails),
//                 flip (a read whose first byte comes back changed), or
//                 pause (the call waits, then goes ahead: see FAULT_PAUSE_FILE;
//                 linkat waits after it has made the new name instead, and
//                 openat too with FAULT_PAUSE_AFTER set)
//   FAULT_PAUSE_FILE  for pause: the file made when the call starts to
//                 wait; the call goes ahead once it is removed, so a test can
//                 act on the program at that exact point
//   FAULT_OFFSET  instead of counting: preads fail at this byte of the file,
//                 as at a bad sector (a read that starts before it stops
//                 short of it; one that starts at it fails with EIO)
//   FAULT_RANGE   instead of counting: bytes of the file that cannot be read,
//                 as bad sectors: first-last (inclusive, decimal), or several
//                 such stretches separated by commas. read() (from the
//                 file's position) and pread() alike: a read that starts
//                 before a stretch stops short of it; one that starts inside
//                 fails with FAULT_ERRNO (default EIO)
//   FAULT_GETRANDOM  besides FAULT_CALL: every getrandom fails with this
//                 errno value, as under a seccomp filter that refuses it
//                 (ENOSYS or EPERM), so that the call a test counts can be
//                 the fallback's (openat or read of /dev/urandom)
//
// Everything else passes straight through to the C library.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Effect { Fail, Eintr, Short, Zero, ShortThenFail, Flip, Pause };

// A stretch of FAULT_RANGE: bytes [first, last] of the file.
struct Stretch {
  long long first, last;
};
constexpr int STRETCHES_MAX = 64;

struct Config {
  const char* call = nullptr;
  const char* path = nullptr;
  const char* pause_file = nullptr;
  const char* thread = nullptr;
  int getrandom_error = 0;
  long long bad_offset = -1;
  long long at = -1;
  unsigned long long min_size = 0;
  long nth = 1;
  long every = 0;
  int error = EIO;
  Effect effect = Effect::Fail;
  Stretch stretches[STRETCHES_MAX];
  int stretch_count = 0;
};

// "first-last[,first-last...]". A list that does not parse, or holds more
// than STRETCHES_MAX, ends the program with a line: a test would quietly
// test fewer stretches than it names.
void parse_stretches(const char* text, Config& c) {
  const char* const whole = text;
  const auto refuse = [&] {
    std::fprintf(stderr, "fault_inject: FAULT_RANGE \"%s\" is not first-last[,first-last...], at most %d\n",
                 whole, STRETCHES_MAX);
    std::_Exit(125);
  };
  while (*text) {
    if (c.stretch_count == STRETCHES_MAX) refuse();
    char* end = nullptr;
    const long long first = std::strtoll(text, &end, 10);
    if (end == text || *end != '-') refuse();
    const char* last_text = end + 1;
    const long long last = std::strtoll(last_text, &end, 10);
    if (end == last_text || last < first) refuse();
    c.stretches[c.stretch_count++] = {first, last};
    if (*end == '\0') return;
    if (*end != ',') refuse();
    text = end + 1;
  }
}

const Config& config() {
  static const Config c = [] {
    Config c;
    c.call = std::getenv("FAULT_CALL");
    c.path = std::getenv("FAULT_PATH");
    c.pause_file = std::getenv("FAULT_PAUSE_FILE");
    c.thread = std::getenv("FAULT_THREAD");
    if (const char* v = std::getenv("FAULT_NTH")) c.nth = std::atol(v);
    if (const char* v = std::getenv("FAULT_OFFSET")) c.bad_offset = std::atoll(v);
    if (const char* v = std::getenv("FAULT_AT")) c.at = std::atoll(v);
    if (const char* v = std::getenv("FAULT_EVERY")) c.every = std::atol(v);
    if (const char* v = std::getenv("FAULT_MIN_SIZE")) c.min_size = std::strtoull(v, nullptr, 10);
    if (const char* v = std::getenv("FAULT_ERRNO")) c.error = std::atoi(v);
    if (const char* v = std::getenv("FAULT_GETRANDOM")) c.getrandom_error = std::atoi(v);
    if (const char* v = std::getenv("FAULT_RANGE")) parse_stretches(v, c);
    if (const char* v = std::getenv("FAULT_EFFECT")) {
      if (!std::strcmp(v, "eintr")) c.effect = Effect::Eintr;
      if (!std::strcmp(v, "short")) c.effect = Effect::Short;
      if (!std::strcmp(v, "zero")) c.effect = Effect::Zero;
      if (!std::strcmp(v, "short_then_fail")) c.effect = Effect::ShortThenFail;
      if (!std::strcmp(v, "flip")) c.effect = Effect::Flip;
      if (!std::strcmp(v, "pause")) c.effect = Effect::Pause;
    }
    return c;
  }();
  return c;
}

bool path_matches(const char* path) { return !config().path || (path && std::strstr(path, config().path)); }

bool fd_matches(int fd) {
  if (!config().path) return true;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return path_matches(target);
}

// A read of count bytes at offset over the stretches of FAULT_RANGE: false
// when it starts inside one; else count cut to end where the next begins.
bool clip_to_stretches(long long offset, std::size_t& count) {
  for (int i = 0; i < config().stretch_count; ++i) {
    const Stretch& s = config().stretches[i];
    if (offset >= s.first && offset <= s.last) return false;
    if (s.first > offset && s.first - offset < static_cast<long long>(count)) {
      count = static_cast<std::size_t>(s.first - offset);
    }
  }
  return true;
}

bool offset_matches(long long offset) { return config().at < 0 || offset == config().at; }

bool thread_matches() {
  if (!config().thread) return true;
  const bool first = ::gettid() == ::getpid();
  return std::strcmp(config().thread, "main") == 0 ? first : !first;
}

// Calls may come from several threads at once.
std::atomic<long> counted{0};
std::atomic<bool> fail_next{false};

// Makes the pause file, then waits until it is gone (a minute at most).
void pause_here() {
  const char* file = config().pause_file;
  if (!file) return;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (int waited = 0; waited < 60000 && ::access(file, F_OK) == 0; ++waited) ::usleep(1000);
}

// What the counted call does: nothing special, or the configured effect.
enum class Action { Pass, Fail, Eintr, Short, Zero, Flip };

Action action_for(const char* call, bool matches) {
  if (!config().call || std::strcmp(config().call, call) != 0 || !matches || !thread_matches()) {
    return Action::Pass;
  }
  const long now = ++counted;
  if (fail_next.exchange(false)) return Action::Fail;
  const long nth = config().nth;
  const bool hit = now == nth || (config().every > 0 && now > nth && (now - nth) % config().every == 0);
  if (!hit) return Action::Pass;
  switch (config().effect) {
    case Effect::Fail: return Action::Fail;
    case Effect::Eintr: return Action::Eintr;
    case Effect::Short: return Action::Short;
    case Effect::Zero: return Action::Zero;
    case Effect::ShortThenFail: fail_next = true; return Action::Short;
    case Effect::Flip: return Action::Flip;
    case Effect::Pause: pause_here(); return Action::Pass;
  }
  return Action::Pass;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Applies an action to a byte count; -1 with errno set when it fails.
bool pre(Action a, std::size_t& count, ssize_t& result) {
  switch (a) {
    case Action::Fail:
      errno = config().error;
      result = -1;
      return true;
    case Action::Eintr:
      errno = EINTR;
      result = -1;
      return true;
    case Action::Zero: result = 0; return true;
    case Action::Short: count = count > 1 ? count / 2 : count; return false;
    case Action::Pass:
    case Action::Flip: return false;
  }
  return false;
}

ssize_t post(Action a, void* buf, ssize_t result) {
  if (a == Action::Flip && result > 0) static_cast<unsigned char*>(buf)[0] ^= 0xFF;
  return result;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, std::size_t count) {
  static const auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
  static const auto real_lseek = next<off64_t (*)(int, off64_t, int)>("lseek64");
  ssize_t result;
  // A stream has no position: its reads pass.
  if (config().stretch_count != 0 && fd_matches(fd)) {
    const off64_t position = real_lseek(fd, 0, SEEK_CUR);
    if (position >= 0 && !clip_to_stretches(position, count)) {
      errno = config().error;
      return -1;
    }
  }
  const Action a = action_for("read", fd_matches(fd));
  if (pre(a, count, result)) return result;
  return post(a, buf, real(fd, buf, count));
}

ssize_t pread64(int fd, void* buf, std::size_t count, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
  ssize_t result;
  const long long bad = config().bad_offset;
  if (bad >= 0 && fd_matches(fd) && offset <= bad && bad < offset + static_cast<long long>(count)) {
    if (offset == bad) {
      errno = EIO;
      return -1;
    }
    count = static_cast<std::size_t>(bad - offset);
  }
  if (config().stretch_count != 0 && fd_matches(fd) && !clip_to_stretches(offset, count)) {
    errno = config().error;
    return -1;
  }
  const Action a = action_for("pread", offset_matches(offset) && fd_matches(fd));
  if (pre(a, count, result)) return result;
  return post(a, buf, real(fd, buf, count, offset));
}

ssize_t pread(int fd, void* buf, std::size_t count, off_t offset) { return pread64(fd, buf, count, offset); }

off64_t lseek64(int fd, off64_t offset, int whence) {
  static const auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
  if (whence == SEEK_DATA || whence == SEEK_SET) {
    std::size_t ignored = 0;
    ssize_t result;
    if (pre(action_for(whence == SEEK_DATA ? "seek_data" : "seek_set",
                       offset_matches(offset) && fd_matches(fd)),
            ignored, result))
      return result;
  }
  return real(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence) { return lseek64(fd, offset, whence); }

ssize_t write(int fd, const void* buf, std::size_t count) {
  static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  ssize_t result;
  if (pre(action_for("write", fd_matches(fd)), count, result)) return result;
  return real(fd, buf, count);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  std::size_t ignored = 0;
  ssize_t result;
  if (pre(action_for("fsync", fd_matches(fd)), ignored, result)) return static_cast<int>(result);
  return real(fd);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  std::size_t ignored = 0;
  ssize_t result;
  if (pre(action_for("rename", path_matches(from) || path_matches(to)), ignored, result)) {
    return static_cast<int>(result);
  }
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  std::size_t ignored = 0;
  ssize_t result;
  if (pre(action_for("rename", path_matches(from) || path_matches(to)), ignored, result)) {
    return static_cast<int>(result);
  }
  return real(from_dir, from, to_dir, to);
}

// Paused after the call, once the new name exists: the moment a signal
// must not leave that name behind.
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (config().effect == Effect::Pause) {
    const int result = real(from_dir, from, to_dir, to, flags);
    (void)action_for("linkat", path_matches(to));
    return result;
  }
  std::size_t ignored = 0;
  ssize_t result;
  if (pre(action_for("linkat", path_matches(to)), ignored, result)) return static_cast<int>(result);
  return real(from_dir, from, to_dir, to, flags);
}

// The programs are built with 64-bit file offsets, so they call openat64;
// where offsets are 64-bit anyway, glibc's openat is the same call.
int openat64(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  // Paused after the call, with FAULT_PAUSE_AFTER set: the file it made
  // exists, and the program has not yet taken note of it.
  if (config().effect == Effect::Pause && std::getenv("FAULT_PAUSE_AFTER")) {
    const int fd = real(dir, path, flags, mode);
    (void)action_for("openat", path_matches(path));
    return fd;
  }
  std::size_t ignored = 0;
  ssize_t result;
  if (pre(action_for("openat", path_matches(path)), ignored, result)) return static_cast<int>(result);
  return real(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return openat64(dir, path, flags, mode);
}

int fchmod(int fd, mode_t mode) {
  static const auto real = next<int (*)(int, mode_t)>("fchmod");
  std::size_t ignored = 0;
  ssize_t result;
  if (pre(action_for("fchmod", fd_matches(fd)), ignored, result)) return static_cast<int>(result);
  return real(fd, mode);
}

ssize_t getrandom(void* buf, std::size_t count, unsigned flags) {
  static const auto real = next<ssize_t (*)(void*, std::size_t, unsigned)>("getrandom");
  if (config().getrandom_error != 0) {
    errno = config().getrandom_error;
    return -1;
  }
  return real(buf, count, flags);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  std::size_t ignored = 0;
  ssize_t result;
  if (pre(action_for("pthread_create", true), ignored, result)) return errno;
  return real(thread, attr, start, arg);
}

#if defined(FAULT_INJECT_MALLOC)
// Only in the build of this library that is preloaded for FAULT_CALL=malloc:
// a malloc of its own would come before a sanitizer's, which must see every
// allocation from the start.

// glibc's own allocator, reached without dlsym, which may allocate itself.
void* __libc_malloc(std::size_t size);

void* malloc(std::size_t size) {
  if (size >= config().min_size && config().call && !std::strcmp(config().call, "malloc")) {
    std::size_t ignored = 0;
    ssize_t result;
    if (pre(action_for("malloc", true), ignored, result)) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  return __libc_malloc(size);
}
#endif

}  // extern "C"
