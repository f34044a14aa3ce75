#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <type_traits>

namespace common {
namespace {

// Linux moves at most this much in one read or write call.
constexpr std::size_t MAX_IO_CHUNK = 0x7FFFF000;

std::optional<IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), MAX_IO_CHUNK));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return write_zero();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Produced runs pass through a buffer of at most this many bytes.
constexpr std::uint64_t PRODUCE_BLOCK_LEN = std::uint64_t{1} << 20;

// Zero runs written as bytes, where a hole cannot be made.
constexpr std::size_t ZERO_BLOCK_LEN = std::size_t{1} << 20;
const std::uint8_t ZERO_BLOCK[ZERO_BLOCK_LEN] = {};

std::optional<IoError> write_zeros(int fd, std::uint64_t len) {
  while (len != 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, ZERO_BLOCK_LEN));
    if (auto error = write_all(fd, {ZERO_BLOCK, n})) return error;
    len -= n;
  }
  return std::nullopt;
}

// A seek or truncation past the largest file the file system holds fails
// with EINVAL, where writing the zeros would have failed with EFBIG.
IoError beyond_max_size(int code) { return os_error(code == EINVAL ? EFBIG : code); }

// Writes pieces from the start of an empty file or a stream. With sparse set
// (fd an empty regular file) zero runs are skipped over, and the file is
// extended to its full length at the end, so they become holes.
std::optional<ReplaceError> write_pieces(int fd, std::span<const FilePiece> pieces, bool sparse) {
  const auto write_error = [](IoError io) { return ReplaceError{ReplaceError::Write, std::move(io)}; };
  std::uint64_t end = 0;  // where the file must end (sparse only)
  bool ends_in_hole = false;
  std::vector<std::uint8_t> block;  // for produced runs
  for (const FilePiece& piece : pieces) {
    if (const auto* zeros = std::get_if<ZeroRun>(&piece)) {
      if (!sparse) {
        if (auto error = write_zeros(fd, zeros->len)) return write_error(std::move(*error));
        continue;
      }
      // Past what off_t holds, or what the file system allows, a write of
      // the zeros would have failed with EFBIG: report that.
      if (zeros->len > static_cast<std::uint64_t>(INT64_MAX) - end) return write_error(os_error(EFBIG));
      end += zeros->len;
      ends_in_hole = ends_in_hole || zeros->len != 0;
      continue;
    }
    if (ends_in_hole) {
      if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) return write_error(beyond_max_size(errno));
      ends_in_hole = false;
    }
    if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&piece)) {
      if (auto error = write_all(fd, *bytes)) return write_error(std::move(*error));
      end += bytes->size();
      continue;
    }
    const ProducedRun& run = std::get<ProducedRun>(piece);
    const auto block_len = static_cast<std::size_t>(std::min<std::uint64_t>(run.len, PRODUCE_BLOCK_LEN));
    if (block.size() < block_len) block.resize(block_len);
    for (std::uint64_t at = 0; at < run.len;) {
      const std::span<std::uint8_t> out = std::span(block).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(run.len - at, block.size())));
      if (auto error = run.fill(at, out)) return ReplaceError{ReplaceError::Produce, std::move(*error)};
      if (auto error = write_all(fd, out)) return write_error(std::move(*error));
      at += out.size();
    }
    end += run.len;
  }
  if (ends_in_hole && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
    return write_error(beyond_max_size(errno));
  return std::nullopt;
}

bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<ReplaceError> write_directly(const std::string& path, std::span<const FilePiece> pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ReplaceError{ReplaceError::Open, os_error(errno)};
  std::optional<ReplaceError> error = write_pieces(fd, pieces, is_regular(fd));
  if (::close(fd) != 0 && !error && errno != EINTR)
    error = ReplaceError{ReplaceError::Write, os_error(errno)};
  return error;
}

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links to the path of the file they finally name, which
// may not exist yet. Gives up after as many links as the kernel would follow
// and leaves the rest to the open, which then reports the loop.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return path;
    std::string next(target, static_cast<std::size_t>(n));
    path = next.front() == '/' ? next : dir_of(path) + "/" + next;
  }
  return path;
}

// The temporary file being written, removed by a signal that would end the
// run before it is renamed or removed, so an interrupted run leaves nothing
// behind. Only async-signal-safe calls happen in the handler.
char pending_temp[PATH_MAX + 64];
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

extern "C" void remove_pending_temp(int sig) {
  if (pending_temp[0] != '\0') ::unlink(pending_temp);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While alive, the signals above remove `path` before they end the process.
class TempGuard {
 public:
  explicit TempGuard(const std::string& path) {
    if (path.size() >= sizeof pending_temp) return;
    std::memcpy(pending_temp, path.c_str(), path.size() + 1);
    struct sigaction action {};
    action.sa_handler = remove_pending_temp;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
      ::sigaction(CLEANUP_SIGNALS[i], nullptr, &saved_[i]);
      // A signal the caller ignores stays ignored.
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(CLEANUP_SIGNALS[i], &action, nullptr);
    }
    armed_ = true;
  }
  ~TempGuard() {
    if (!armed_) return;
    for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
      ::sigaction(CLEANUP_SIGNALS[i], &saved_[i], nullptr);
    }
    pending_temp[0] = '\0';
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

 private:
  struct sigaction saved_[std::size(CLEANUP_SIGNALS)] {};
  bool armed_ = false;
};

mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The mode the new file gets in place of an existing one, st. Its owner and
// group are kept where the process may set them, as sed -i keeps them; if
// not, the set-user-ID and set-group-ID bits go, so the new file is never
// privileged on behalf of someone who did not write it.
mode_t kept_mode(int fd, const struct stat& st) {
  mode_t mode = st.st_mode & 07777;
  struct stat now;
  bool kept = ::fstat(fd, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid;
  if (!kept) kept = ::fchown(fd, st.st_uid, st.st_gid) == 0;
  if (!kept) {
    (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);  // the group alone, where we belong to it
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  return mode;
}

// Gives an unnamed file (O_TMPFILE) a free name starting with prefix; the
// name, or nothing with errno set.
std::optional<std::string> link_unnamed(int fd, const std::string& prefix) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The length of what pieces make; nothing past 2^64.
std::optional<std::uint64_t> total_length(std::span<const FilePiece> pieces) {
  std::uint64_t total = 0;
  for (const FilePiece& piece : pieces) {
    const std::uint64_t len = std::visit(
        [](const auto& p) -> std::uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::span<const std::uint8_t>>) {
            return p.size();
          } else {
            return p.len;
          }
        },
        piece);
    if (len > UINT64_MAX - total) return std::nullopt;
    total += len;
  }
  return total;
}

// The one case where the destination itself is written: a file we may
// write in a directory we may not add to. Not safe against a crash, but
// a lack of space or a file-size limit is found before the first byte
// changes: the space is reserved first and the limit checked, and the file
// is not truncated until the new bytes are all in.
std::optional<ReplaceError> write_in_place(const std::string& path, std::span<const FilePiece> pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return ReplaceError{ReplaceError::Open, os_error(errno)};
  const auto failed = [](int code) { return ReplaceError{ReplaceError::Write, os_error(code)}; };
  std::optional<ReplaceError> error;
  const auto total = total_length(pieces);
  rlimit limit{};
  if (!total || *total > static_cast<std::uint64_t>(INT64_MAX) ||
      (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
       *total > limit.rlim_cur)) {
    error = failed(EFBIG);
  } else if (*total != 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*total)) != 0 &&
             errno != EOPNOTSUPP && errno != ENOSYS) {
    error = failed(errno);  // no space: nothing written yet
  }
  if (!error) error = write_pieces(fd, pieces, false);
  if (!error && ::ftruncate(fd, static_cast<off_t>(*total)) != 0) error = failed(errno);
  if (!error && ::fsync(fd) != 0) error = failed(errno);
  if (::close(fd) != 0 && !error && errno != EINTR) error = failed(errno);
  return error;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<Fd, IoError> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

Expected<std::uint64_t, IoError> file_length(const Fd& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> regular_file_length(const Fd& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<IoError> read_to_end(const Fd& file, ByteBuffer& out) {
  try {
    if (const auto length = regular_file_length(file); length && *length > 0) {
      // One byte more than the reported length, so a file that did not change
      // is read and its end seen without growing the buffer.
      out.reserve(out.size() + *length + 1);
    }
    for (;;) {
      if (out.size() == out.capacity()) out.reserve(std::max<std::size_t>(out.capacity() * 2, 8192));
      const std::size_t old_size = out.size();
      // The spare capacity, uninitialised, is overwritten right after.
      out.resize(out.capacity());
      const ssize_t n = ::read(file.get(), out.data() + old_size,
                               std::min(out.size() - old_size, MAX_IO_CHUNK));
      const int read_errno = errno;
      out.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) {
        if (read_errno == EINTR) continue;
        return os_error(read_errno);
      }
      if (n == 0) return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::length_error&) {
    return out_of_memory();
  }
}

std::optional<IoError> read_exact(const Fd& file, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = read_some(file, out);
    if (!got) return got.error();
    if (*got == 0) return unexpected_eof();
    out = out.subspan(*got);
  }
  return std::nullopt;
}

FillResult read_ready(const Fd& file, std::span<std::uint8_t> out) {
  FillResult result;
  while (result.got < out.size()) {
    if (result.got != 0) {
      pollfd ready{file.get(), POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) break;
    }
    auto got = read_some(file, out.subspan(result.got));
    if (!got) {
      result.error = std::move(got.error());
      break;
    }
    if (*got == 0) break;
    result.got += *got;
  }
  return result;
}

FillResult pread_fill(const Fd& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  FillResult result;
  while (result.got < out.size()) {
    const ssize_t n =
        ::pread(file.get(), out.data() + result.got, std::min(out.size() - result.got, MAX_IO_CHUNK),
                static_cast<off_t>(offset + result.got));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = os_error(errno);
      break;
    }
    if (n == 0) break;
    result.got += static_cast<std::size_t>(n);
  }
  return result;
}

std::optional<IoError> pread_exact(const Fd& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  FillResult result = pread_fill(file, out, offset);
  if (result.error) return std::move(result.error);
  if (result.got < out.size()) return unexpected_eof();
  return std::nullopt;
}

bool is_seekable(const Fd& file) {
  struct stat st;
  return ::fstat(file.get(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

std::optional<std::uint64_t> seekable_length(const Fd& file) {
  if (!is_seekable(file)) return std::nullopt;
  // A block device's size is where its end is; stat gives 0 for it.
  const off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

Expected<std::size_t, IoError> read_some(const Fd& file, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(file.get(), out.data(), std::min(out.size(), MAX_IO_CHUNK));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::optional<ReplaceError> replace_file(const std::string& path,
                                         std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<FilePiece> all(pieces.begin(), pieces.end());
  return replace_file(path, all);
}

std::optional<ReplaceError> replace_file(const std::string& path, std::span<const FilePiece> pieces) {
  struct stat st;
  // A loop of links fails the open a direct write would do: fail the same.
  if (::stat(path.c_str(), &st) != 0 && errno == ELOOP)
    return ReplaceError{ReplaceError::Open, os_error(ELOOP)};
  const std::string target = resolve_links(path);
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if ((exists && !S_ISREG(st.st_mode)) || target.empty() || target.back() == '/') {
    return write_directly(path, pieces);
  }
  // Nor is a file replaced that the open would not let us write, read-only
  // for instance; checked as the open checks, as the effective user.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return ReplaceError{ReplaceError::Open, os_error(errno)};
  }

  const std::string dir = dir_of(target);
  std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  if (base.size() > 200) base.resize(200);  // leave room under NAME_MAX
  const std::string temp_prefix = dir + "/." + base + ".partial-";

  // An unnamed file where the file system has them: a run killed before it
  // is complete leaves nothing behind. Elsewhere a named one.
  std::string temp;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
    temp = temp_prefix + "XXXXXX";
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    const int create_errno = errno;
    // A writable file in a directory we may not add to: writing it in place
    // is the only way, and it is what a direct open would do.
    if (exists && (create_errno == EACCES || create_errno == EPERM)) return write_in_place(path, pieces);
    return ReplaceError{ReplaceError::Open, os_error(create_errno)};
  }

  std::optional<TempGuard> guard;
  if (!temp.empty()) guard.emplace(temp);
  const auto failed = [](int code) { return ReplaceError{ReplaceError::Write, os_error(code)}; };
  std::optional<ReplaceError> error;
  if (::fchmod(fd, exists ? kept_mode(fd, st) : default_file_mode()) != 0) error = failed(errno);
  if (!error) error = write_pieces(fd, pieces, true);
  if (!error && ::fsync(fd) != 0) error = failed(errno);
  if (!error && temp.empty()) {
    // Complete and on disk: now it gets a name, which the rename replaces.
    if (auto named = link_unnamed(fd, temp_prefix)) {
      temp = std::move(*named);
      guard.emplace(temp);
    } else {
      error = failed(errno);
    }
  }
  if (::close(fd) != 0 && !error && errno != EINTR) error = failed(errno);
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = failed(errno);
  if (error) {
    if (!temp.empty()) ::unlink(temp.c_str());
  } else if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);  // the rename itself, on disk; the file is complete either way
    ::close(dir_fd);
  }
  return error;
}

}  // namespace common
