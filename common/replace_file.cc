// Replacing an output file: where the path leads, under the rules the
// kernel applies to links and files in shared directories, and how the new
// bytes take the old ones' place without ever leaving half a file.

#include "common/replace_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <new>
#include <random>
#include <type_traits>

#include "common/read_file.h"
#include "common/signal_cleanup.h"

namespace common {
namespace {

// As many links as the kernel follows in one path before it calls it a loop.
constexpr int MAX_LINKS = 40;

// Temporary names: the destination's name, cut to leave room under NAME_MAX
// (255) for the dot, the ".partial-" and six random letters; and how many
// random names are tried before giving up on finding a free one.
constexpr std::size_t TEMP_BASE_MAX = 200;
constexpr int NAME_ATTEMPTS = 100;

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

ReplaceError open_error(int code) { return {ReplaceError::Open, os_error(code)}; }

// A file that could be written only in place, where a failure halfway
// would destroy a file the run reads.
ReplaceError input_in_place() {
  return {ReplaceError::Open,
          {IoError::Form::Fixed, 0, "PermissionDenied",
           "an input of this run, which could only be written in place and is not risked"}};
}

bool is_input(int fd, std::span<const FileId> inputs) {
  const FileId id = file_id(fd);
  return std::any_of(inputs.begin(), inputs.end(), [&](const FileId& input) { return id.same_as(input); });
}

ReplaceError write_error(int code) { return {ReplaceError::Write, os_error(code)}; }

// Where the pieces' bytes go: written from the start of an empty file or a
// stream, or nowhere at all (made and checked only). With sparse set (fd an
// empty regular file) zero runs are skipped over, and the file is extended
// to its full length at the end, so they become holes.
class Sink {
 public:
  static Sink nowhere() { return Sink(-1, false); }
  // Into memory, which has room for every byte already.
  static Sink into(std::vector<std::uint8_t>& memory) {
    Sink sink(-1, false);
    sink.memory_ = &memory;
    return sink;
  }
  Sink(int fd, bool sparse) : fd_(fd), sparse_(sparse) {}

  std::optional<ReplaceError> bytes(std::span<const std::uint8_t> bytes) {
    if (memory_) memory_->insert(memory_->end(), bytes.begin(), bytes.end());
    if (fd_ < 0) return std::nullopt;
    if (ends_in_hole_) {
      if (::lseek(fd_, static_cast<off_t>(end_), SEEK_SET) < 0) return failed(beyond_max_size(errno));
      ends_in_hole_ = false;
    }
    if (auto error = write_all(fd_, bytes)) return failed(std::move(*error));
    end_ += bytes.size();
    return std::nullopt;
  }

  std::optional<ReplaceError> zeros(std::uint64_t len) {
    if (memory_) memory_->resize(memory_->size() + static_cast<std::size_t>(len));
    if (fd_ < 0) return std::nullopt;
    if (!sparse_) {
      if (auto error = write_zeros(fd_, len)) return failed(std::move(*error));
      return std::nullopt;
    }
    // Past what off_t holds, or what the file system allows, a write of
    // the zeros would have failed with EFBIG: report that.
    if (len > static_cast<std::uint64_t>(INT64_MAX) - end_) return write_error(EFBIG);
    end_ += len;
    ends_in_hole_ = ends_in_hole_ || len != 0;
    return std::nullopt;
  }

  // The file's full length, where it ends in a hole.
  std::optional<ReplaceError> finish() {
    if (fd_ >= 0 && ends_in_hole_ && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
      return failed(beyond_max_size(errno));
    }
    return std::nullopt;
  }

 private:
  static ReplaceError failed(IoError io) { return {ReplaceError::Write, std::move(io)}; }

  int fd_;
  bool sparse_;
  std::vector<std::uint8_t>* memory_ = nullptr;
  std::uint64_t end_ = 0;  // where the file must end (sparse only)
  bool ends_in_hole_ = false;
};

ReplaceError produce_error(IoError io) { return {ReplaceError::Produce, std::move(io)}; }

// A buffer of up to PRODUCE_BLOCK_LEN bytes for a run of len, grown as
// needed; nothing (out of memory) when it cannot be.
std::optional<std::span<std::uint8_t>> block_for(std::vector<std::uint8_t>& block, std::uint64_t len) {
  const auto block_len = static_cast<std::size_t>(std::min<std::uint64_t>(len, PRODUCE_BLOCK_LEN));
  if (block.size() < block_len) {
    try {
      block.resize(block_len);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  return std::span(block);
}

std::optional<ReplaceError> put_produced(const ProducedRun& run, std::vector<std::uint8_t>& block, Sink& sink) {
  const auto buffer = block_for(block, run.len);
  if (!buffer) return ReplaceError{ReplaceError::Write, out_of_memory()};
  for (std::uint64_t at = 0; at < run.len;) {
    const auto out = buffer->first(static_cast<std::size_t>(std::min<std::uint64_t>(run.len - at, buffer->size())));
    if (auto error = run.fill(at, out)) return produce_error(std::move(*error));
    if (auto error = sink.bytes(out)) return error;
    at += out.size();
  }
  return std::nullopt;
}

// The range's data read a block at a time, its holes passed on as holes.
std::optional<ReplaceError> put_copied(const CopiedRange& range, std::vector<std::uint8_t>& block, Sink& sink) {
  const auto buffer = block_for(block, range.len);
  if (!buffer) return ReplaceError{ReplaceError::Write, out_of_memory()};
  const std::uint64_t end = range.offset + range.len;
  for (std::uint64_t at = range.offset; at < end;) {
    const auto extent = next_extent(*range.file, at, end);
    if (!extent) return produce_error(extent.error());
    if (extent->data_begin > at) {
      if (auto error = range.check({}, extent->data_begin - at)) return produce_error(std::move(*error));
      if (auto error = sink.zeros(extent->data_begin - at)) return error;
      at = extent->data_begin;
    }
    while (at < extent->data_end) {
      const auto out = buffer->first(
          static_cast<std::size_t>(std::min<std::uint64_t>(extent->data_end - at, buffer->size())));
      if (auto error = pread_exact(*range.file, out, at)) return produce_error(std::move(*error));
      if (auto error = range.check(out, 0)) return produce_error(std::move(*error));
      if (auto error = sink.bytes(out)) return error;
      at += out.size();
    }
  }
  return std::nullopt;
}

std::optional<ReplaceError> put_pieces(std::span<const FilePiece> pieces, Sink sink) {
  std::vector<std::uint8_t> block;  // for produced and copied runs
  for (const FilePiece& piece : pieces) {
    std::optional<ReplaceError> error;
    if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&piece)) {
      error = sink.bytes(*bytes);
    } else if (const auto* zeros = std::get_if<ZeroRun>(&piece)) {
      error = sink.zeros(zeros->len);
    } else if (const auto* run = std::get_if<ProducedRun>(&piece)) {
      error = put_produced(*run, block, sink);
    } else {
      error = put_copied(std::get<CopiedRange>(piece), block, sink);
    }
    if (error) return error;
  }
  return sink.finish();
}

std::optional<ReplaceError> write_pieces(int fd, std::span<const FilePiece> pieces, bool sparse) {
  return put_pieces(pieces, Sink(fd, sparse));
}

// ---- Where the path leads ----------------------------------------------------

// The file an output path names, found one component at a time from a
// directory held open, so that nothing renamed or replaced on the way can
// send a later step elsewhere.
struct Destination {
  Fd dir;  // the directory that holds it (O_PATH)
  struct stat dir_st;
  // Its name there: one component, then "/" or "/." where the path asks
  // for a directory.
  std::string name;
  // Not a regular file to replace: open it and write it as it is. A device,
  // a FIFO, a directory, or a stream named through /proc (follow set: the
  // kernel itself must follow that link).
  bool direct = false;
  bool follow = false;
  std::optional<struct stat> existing;  // what name holds now, not a link
};

Expected<Fd, int> open_dir(int at, const char* name, int flags = O_NOFOLLOW) {
  const int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return errno;
  return Fd(fd);
}

// The rule the kernel applies with fs.protected_symlinks, set by default on
// most systems and applied here whatever this one says: in a sticky
// directory that everyone may write, a link is followed only when it belongs
// to the one following it or to the directory's owner. Otherwise another
// user could plant one there to send our write to any file we may write.
bool may_follow(const struct stat& dir, const struct stat& link) {
  const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
  return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// And its rule for fs.protected_regular and fs.protected_fifos: in such a
// directory an existing regular file or FIFO is opened for writing only
// when it belongs to the one writing or to the directory's owner.
bool may_write_existing(const struct stat& dir, const struct stat& file) {
  const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
  const bool guarded = S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode);
  return !shared || !guarded || file.st_uid == ::geteuid() || file.st_uid == dir.st_uid;
}

// What was opened may not be what was looked at a moment before: another
// user may have swapped the name in between. Checked again on the open file.
bool may_write_opened(const Destination& to, int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && may_write_existing(to.dir_st, st);
}

bool in_proc(int dir) {
  struct statfs fs;
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

Expected<std::string, int> read_link(int dir, const std::string& name) {
  char text[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name.c_str(), text, sizeof text);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) == sizeof text) return ENAMETOOLONG;
  return std::string(text, static_cast<std::size_t>(n));
}

// Splits a path into its components, "." and empty ones left out.
void push_front_components(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

Expected<Destination, int> resolve(const std::string& path, int& links);

// The last component is a link in /proc (/proc/self/fd/1, say). The kernel
// follows those to the open file itself, which may be a pipe with no name;
// they are left to it, but for a regular file whose name the link gives,
// which is replaced like any other.
Expected<Destination, int> resolve_proc_link(Destination here, int& links) {
  struct stat target;
  if (::fstatat(here.dir.get(), here.name.c_str(), &target, 0) != 0) return errno;
  if (S_ISREG(target.st_mode)) {
    auto text = read_link(here.dir.get(), here.name);
    if (!text) return text.error();
    if (!text->empty() && text->front() == '/') {
      auto named = resolve(*text, links);
      if (named && named->existing && named->existing->st_dev == target.st_dev &&
          named->existing->st_ino == target.st_ino) {
        return named;
      }
    }
  }
  here.direct = true;
  here.follow = true;
  return here;
}

// What a path asks of the last name in it by what follows that name: a
// trailing "/" or "/." means it must be a directory. Kept, and given to the
// open, which then refuses as the kernel does (EISDIR, ENOTDIR, ENOENT).
std::string tail_of(const std::string& path) {
  if (path.ends_with('/')) return "/";
  if (path == "." || path.ends_with("/.")) return "/.";
  return "";
}

// A walk along a path, one component at a time, from the directory reached
// so far; a link's text goes in front of the components still to go.
class PathWalk {
 public:
  // Where one step led: nothing while the walk goes on from a new
  // directory; else the destination, or the errno an open would give.
  using Reached = std::optional<Expected<Destination, int>>;

  PathWalk(Fd start, const std::string& path, int& links)
      : dir_(std::move(start)), tail_(tail_of(path)), links_(links) {
    push_front_components(todo_, path);
  }

  Reached step() {
    Destination here{std::move(dir_), {}, {}, false, false, std::nullopt};
    if (::fstat(here.dir.get(), &here.dir_st) != 0) return errno;
    if (todo_.empty()) {  // the path names a directory ("/", ".")
      here.name = ".";
      here.direct = true;
      return here;
    }
    here.name = std::move(todo_.front());
    todo_.pop_front();
    const bool last = todo_.empty();
    if (here.name == "..") {
      if (!last) return go_to(open_dir(here.dir.get(), ".."));
      here.direct = true;
      return here;
    }
    struct stat st;
    if (::fstatat(here.dir.get(), here.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return absent(std::move(here), errno, last);
    }
    if (S_ISLNK(st.st_mode)) return through_link(std::move(here), st, last);
    if (last) return existing(std::move(here), st);
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return go_to(open_dir(here.dir.get(), here.name.c_str()));
  }

 private:
  Reached go_to(Expected<Fd, int> next) {
    if (!next) return next.error();
    dir_ = std::move(*next);
    return std::nullopt;
  }

  // here.name is not there (code from its stat): only the last name may be
  // a new file, and only if no directory is asked for.
  Reached absent(Destination here, int code, bool last) {
    if (code != ENOENT || !last) return code;
    if (!tail_.empty()) {
      here.name += tail_;
      here.direct = true;
    }
    return here;
  }

  // The last name is there: a regular file is replaced, anything else (or
  // one the path asks to be a directory) opened as it is.
  Reached existing(Destination here, const struct stat& st) {
    here.existing = st;
    here.direct = !tail_.empty() || !S_ISREG(st.st_mode);
    here.name += tail_;
    return here;
  }

  // A link, followed under the rules above; in /proc the kernel follows it.
  Reached through_link(Destination here, const struct stat& st, bool last) {
    if (!may_follow(here.dir_st, st)) return EACCES;
    if (++links_ > MAX_LINKS) return ELOOP;
    if (in_proc(here.dir.get())) {
      if (last && tail_.empty()) return resolve_proc_link(std::move(here), links_);
      return go_to(open_dir(here.dir.get(), here.name.c_str(), 0));  // the kernel follows it
    }
    auto text = read_link(here.dir.get(), here.name);
    if (!text) return text.error();
    if (text->empty()) return ENOENT;
    if (last && !tail_of(*text).empty()) tail_ = tail_of(*text);
    push_front_components(todo_, *text);
    if (todo_.empty()) todo_.push_back(".");  // a link to "/" names that directory
    if (text->front() == '/') return go_to(open_dir(AT_FDCWD, "/", 0));
    return go_to(std::move(here.dir));
  }

  Fd dir_;
  std::deque<std::string> todo_;
  std::string tail_;  // tail_of the path, or of the link that ends it
  int& links_;
};

// Follows path to its destination as the kernel would, applying the rules
// above to every link on the way. Fails with the errno an open would give.
Expected<Destination, int> resolve(const std::string& path, int& links) {
  if (path.empty()) return ENOENT;
  auto dir = open_dir(AT_FDCWD, path.front() == '/' ? "/" : ".", 0);
  if (!dir) return dir.error();
  PathWalk walk(std::move(*dir), path, links);
  for (;;) {
    if (auto reached = walk.step()) return std::move(*reached);
  }
}

// Whether the effective user may do what mode asks of name in dir, as an
// open checks it: 0, or the errno it gives.
int access_refused(int dir, const char* name, int mode) {
  return ::faccessat(dir, name, mode, AT_EACCESS) == 0 ? 0 : errno;
}

// What opening or creating the destination for writing would refuse,
// checked without doing it: the errno the open would give, or 0.
int open_refusal(const Destination& to) {
  if (to.existing && !may_write_existing(to.dir_st, *to.existing)) return EACCES;
  if (to.follow) {  // the kernel follows it, to a stream or to a directory
    struct stat st;
    if (::fstatat(to.dir.get(), to.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    return access_refused(to.dir.get(), to.name.c_str(), W_OK);
  }
  if (to.direct && to.existing) {
    if (S_ISDIR(to.existing->st_mode)) return EISDIR;
    if (to.name.ends_with('/') || to.name.ends_with("/.")) return ENOTDIR;  // a file asked to be a directory
    return access_refused(to.dir.get(), to.name.c_str(), W_OK);
  }
  // ".", "..", "new/": a directory, which an open for writing refuses.
  if (to.direct) return to.name.ends_with("/.") ? ENOENT : EISDIR;
  // Replaced, or written in place where no file can be added beside it.
  if (to.existing) return access_refused(to.dir.get(), to.name.c_str(), W_OK);
  return access_refused(to.dir.get(), ".", W_OK | X_OK);  // made new in the directory
}

// ---- Writing ------------------------------------------------------------------

std::optional<ReplaceError> close_checked(int fd, std::optional<ReplaceError> error) {
  if (::close(fd) != 0 && !error && errno != EINTR) error = write_error(errno);
  return error;
}

// The temporary file, for as long as it has a name: a signal that ends the
// run removes it first, and so does the guard's end, however the write
// ends (an error, memory that ran out), unless the file was put in place.
// It allocates nothing, so that it cannot fail once the name exists.
class TempGuard {
 public:
  TempGuard(int dir_fd, const std::string& name) : dir_fd_(dir_fd) {
    const std::size_t len = std::min(name.size(), sizeof name_ - 1);
    std::copy_n(name.data(), len, name_);
    name_[len] = '\0';
    set_pending_temp(dir_fd_, name_);
  }
  ~TempGuard() {
    clear_pending_temp();
    if (!placed_) ::unlinkat(dir_fd_, name_, 0);
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

  // Renamed over the destination: nothing left to remove.
  void placed() { placed_ = true; }

 private:
  int dir_fd_;
  char name_[NAME_MAX + 1];  // temporary names are shorter (TEMP_BASE_MAX)
  bool placed_ = false;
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

std::string random_name(const std::string& prefix, std::random_device& random) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
  return name;
}

// Whether the process may name an unnamed file by its descriptor alone
// (linkat with AT_EMPTY_PATH): only with CAP_DAC_READ_SEARCH.
bool may_link_descriptors() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return ::syscall(SYS_capget, &header, data) == 0 &&
         (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) != 0;
}

// How an unnamed file gets its name: through /proc/self/fd, or, without
// /proc (a rescue system's chroot), by its descriptor where that is allowed.
enum class Naming { None, Proc, Descriptor };

Naming naming() {
  if (::access("/proc/self/fd", X_OK) == 0) return Naming::Proc;
  return may_link_descriptors() ? Naming::Descriptor : Naming::None;
}

// A new, empty file in dir for the bytes: unnamed (O_TMPFILE) where the file
// system has them and it can be named later, so a run killed before it is
// complete leaves nothing behind; elsewhere with a free name from prefix,
// set in name.
int create_temp(int dir, const std::string& prefix, std::string& name, Naming how) {
  if (how != Naming::None) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)) return fd;
  }
  std::random_device random;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    name = random_name(prefix, random);
    const int named = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (named >= 0 || errno != EEXIST) return named;
  }
  name.clear();
  return -1;
}

// Gives an unnamed file a free name from prefix in dir; the name, or
// nothing with errno set.
std::optional<std::string> link_unnamed(int fd, int dir, const std::string& prefix, Naming how) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::random_device random;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string name = random_name(prefix, random);
    const int linked = how == Naming::Proc
                           ? ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW)
                           : ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0) return name;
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

// A file written in place is written from a copy made first, so that what
// it takes is read and checked whole before its first byte changes: in
// memory up to this length, else in a file where temporary files go.
constexpr std::uint64_t STAGE_IN_MEMORY_MAX = std::uint64_t{64} << 20;

// The copy: the bytes in memory, or an unnamed file that holds them.
struct Stage {
  std::vector<std::uint8_t> memory;
  Fd file;
};

// A copy that could not be made in dir, where the bytes were going.
ReplaceError stage_error(const std::string& dir, int code) {
  const IoError io = os_error(code);
  return {ReplaceError::Write,
          {IoError::Form::Fixed, 0, io.kind,
           "could not make the copy a file written in place is written from, in " + dir + ": " + io.message}};
}

// Room in memory for len bytes of copy; false where it cannot be had.
bool reserve_memory(std::uint64_t len, Stage& stage) {
  try {
    stage.memory.reserve(static_cast<std::size_t>(len));
    return true;
  } catch (const std::exception&) {  // bad_alloc, or past what a vector holds
    return false;
  }
}

// In $TMPDIR (else /tmp), unnamed there where the file system allows, its
// zero runs left as holes.
std::optional<ReplaceError> stage_in_file(std::span<const FilePiece> pieces, Stage& stage) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env && *env == '/' ? env : "/tmp";
  stage.file = Fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (stage.file.get() < 0) {
    std::string name = dir + "/.staged-XXXXXX";
    stage.file = Fd(::mkostemp(name.data(), O_CLOEXEC));
    if (stage.file.get() < 0) return stage_error(dir, errno);
    ::unlink(name.c_str());  // open, and nothing left behind
  }
  auto error = put_pieces(pieces, Sink(stage.file.get(), true));
  if (error && error->stage == ReplaceError::Write) return stage_error(dir, error->io.code);
  return error;
}

// Every produced and copied byte made, checked and copied, once; the pieces
// are not read again. In memory up to STAGE_IN_MEMORY_MAX (in a file where
// memory is short), or where a file could not hold the copy for a
// file-size limit the destination (a device) is not bound by; else in a
// file.
std::optional<ReplaceError> stage_pieces(std::span<const FilePiece> pieces, std::uint64_t len, bool limited,
                                         Stage& stage) {
  if (len <= STAGE_IN_MEMORY_MAX || limited) {
    if (reserve_memory(len, stage)) return put_pieces(pieces, Sink::into(stage.memory));
    // Memory short (an address-space limit): a file holds it as well.
    if (limited) return ReplaceError{ReplaceError::Write, out_of_memory()};
  }
  return stage_in_file(pieces, stage);
}

// The copy as the pieces the destination is written from: a block at a
// time, as produced bytes are, from memory; or the file's range.
std::vector<FilePiece> staged_pieces(const Stage& stage, std::uint64_t len) {
  std::vector<FilePiece> pieces;
  if (stage.file.get() >= 0) {
    pieces.emplace_back(CopiedRange{&stage.file, 0, len, [](std::span<const std::uint8_t>, std::uint64_t) {
                                      return std::optional<IoError>();
                                    }});
    return pieces;
  }
  const std::span<const std::uint8_t> all(stage.memory);
  for (std::size_t at = 0; at < all.size(); at += PRODUCE_BLOCK_LEN) {
    pieces.emplace_back(all.subspan(at, std::min<std::size_t>(PRODUCE_BLOCK_LEN, all.size() - at)));
  }
  return pieces;
}

// The destination itself written (fd, open for writing, not truncated):
// a file we may write in a directory we may not add to, a block device, a
// regular file with no other name than /proc's. Not safe against a crash,
// but what can be found before the first byte changes is: every byte is
// made, read and checked once, into a copy (a source or an input that
// changed, a read error fail there), and only that copy is then written;
// the file-size limit checked (a device's size) and the space reserved;
// the file is not truncated until the new bytes are all in. From the first
// changed byte to the last, signals wait.
std::optional<ReplaceError> write_over(int fd, std::span<const FilePiece> pieces, bool block_device) {
  const auto total = total_length(pieces);
  rlimit limit{};
  std::uint64_t device_size = 0;
  if (!total || *total > static_cast<std::uint64_t>(INT64_MAX)) return write_error(EFBIG);
  const bool limited = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                       *total > limit.rlim_cur;
  if (block_device) {
    if (::ioctl(fd, BLKGETSIZE64, &device_size) == 0 && *total > device_size) return write_error(ENOSPC);
  } else if (limited) {
    return write_error(EFBIG);
  }
  Stage stage;
  if (auto error = stage_pieces(pieces, *total, limited, stage)) return error;
  // Reserved once the copy is made, so that a copy that fails leaves no
  // blocks past the file's end.
  if (!block_device && *total != 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*total)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return write_error(errno);  // no space: nothing written yet
  }
  const std::vector<FilePiece> staged = staged_pieces(stage, *total);
  std::optional<ReplaceError> error;
  {
    const SignalsDeferred deferred;
    error = write_pieces(fd, staged, false);
    if (!error && !block_device && ::ftruncate(fd, static_cast<off_t>(*total)) != 0) error = write_error(errno);
    // Written from the start: a write that failed at once changed nothing.
    if (error && ::lseek(fd, 0, SEEK_CUR) != 0) error->left_incomplete = true;
  }
  if (!error && ::fsync(fd) != 0) {
    error = write_error(errno);
    error->left_incomplete = true;  // what the disk holds is not known
  }
  return error;
}

std::optional<ReplaceError> write_in_place(const Destination& to, std::span<const FilePiece> pieces,
                                           std::span<const FileId> inputs) {
  const int fd = ::openat(to.dir.get(), to.name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return open_error(errno);
  if (!may_write_opened(to, fd)) return close_checked(fd, open_error(EACCES));
  if (is_input(fd, inputs)) return close_checked(fd, input_in_place());
  return close_checked(fd, write_over(fd, pieces, false));
}

std::optional<ReplaceError> write_directly(const Destination& to, std::span<const FilePiece> pieces,
                                           std::span<const FileId> inputs) {
  // Not truncated by the open: only once what was opened is known to be ours
  // to write.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (to.follow ? 0 : O_NOFOLLOW);
  const int fd = ::openat(to.dir.get(), to.name.c_str(), flags, 0666);
  if (fd < 0) return open_error(errno);
  if (!may_write_opened(to, fd)) return close_checked(fd, open_error(EACCES));
  struct stat st;
  if (::fstat(fd, &st) != 0) return close_checked(fd, open_error(errno));
  // Bytes that stay where they are written (a file, a disk), unlike those
  // of a pipe or a terminal: writing them is a write in place.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return close_checked(fd, write_pieces(fd, pieces, false));
  if (is_input(fd, inputs)) return close_checked(fd, input_in_place());
  return close_checked(fd, write_over(fd, pieces, S_ISBLK(st.st_mode)));
}

// The temporary names' common start: `.<name>.partial-`, the name cut to
// TEMP_BASE_MAX.
std::string temp_prefix(const std::string& name) { return "." + name.substr(0, TEMP_BASE_MAX) + ".partial-"; }

// create_temp, and the guard of a file made with a name: signals wait in
// between, as one there would leave the file. The descriptor, or -1 with
// errno set.
int create_guarded(int dir, const std::string& prefix, std::string& name, Naming how,
                   std::optional<TempGuard>& guard) {
  int fd = -1, code = 0;
  {
    const SignalsDeferred deferred;
    fd = create_temp(dir, prefix, name, how);
    code = errno;
    if (fd >= 0 && !name.empty()) guard.emplace(dir, name);
  }
  errno = code;
  return fd;
}

// A file system that keeps no modes (FAT through FUSE: ENOSYS; vfat:
// EPERM; others: EOPNOTSUPP) refuses to set one: the file keeps the mode
// it was made with (0600, its owner's alone; never set-ID), and the write
// goes on, as its bytes are what matters.
bool mode_not_kept_here(int code) { return code == ENOSYS || code == EPERM || code == EOPNOTSUPP; }

// The new file's mode and bytes, on disk.
std::optional<ReplaceError> fill_temp(int fd, const Destination& to, std::span<const FilePiece> pieces) {
  if (::fchmod(fd, to.existing ? kept_mode(fd, *to.existing) : default_file_mode()) != 0 &&
      !mode_not_kept_here(errno)) {
    return write_error(errno);
  }
  if (auto error = write_pieces(fd, pieces, true)) return error;
  if (::fsync(fd) != 0) return write_error(errno);
  return std::nullopt;
}

// The unnamed file, complete and on disk, gets a name from prefix, set in
// name, for the rename to replace the destination with. Signals wait
// between the naming and the guard, as one there would leave the name.
std::optional<ReplaceError> name_temp(int fd, int dir, const std::string& prefix, Naming how,
                                      std::string& name, std::optional<TempGuard>& guard) {
  const SignalsDeferred deferred;
  auto named = link_unnamed(fd, dir, prefix, how);
  if (!named) return write_error(errno);
  name = std::move(*named);
  guard.emplace(dir, name);  // a name made a moment ago: no one else's
  return std::nullopt;
}

// A refused rename (another user's file in a sticky directory) is a
// refusal to let us write the destination, as an open would refuse it.
std::optional<ReplaceError> rename_over(int dir, const std::string& from, const std::string& to) {
  if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return std::nullopt;
  return errno == EPERM || errno == EACCES ? open_error(errno) : write_error(errno);
}

// The rename itself, on disk; the file is complete either way.
void sync_dir(int dir) {
  if (const int sync_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); sync_fd >= 0) {
    ::fsync(sync_fd);
    ::close(sync_fd);
  }
}

// The new bytes into a temporary file beside the destination, named
// `.<name>.partial-XXXXXX` once complete, then renamed over it.
std::optional<ReplaceError> replace_by_rename(const Destination& to, std::span<const FilePiece> pieces,
                                              std::span<const FileId> inputs) {
  const int dir = to.dir.get();
  const std::string prefix = temp_prefix(to.name);
  std::string temp;  // empty while the file has no name (O_TMPFILE)
  const Naming how = naming();
  std::optional<TempGuard> guard;
  const int fd = create_guarded(dir, prefix, temp, how, guard);
  if (fd < 0) {
    const int code = errno;
    // A writable file in a directory we may not add to: writing it in place
    // is the only way, and it is what a direct open would do.
    if (to.existing && (code == EACCES || code == EPERM)) return write_in_place(to, pieces, inputs);
    return open_error(code);
  }
  std::optional<ReplaceError> error = fill_temp(fd, to, pieces);
  if (!error && temp.empty()) error = name_temp(fd, dir, prefix, how, temp, guard);
  error = close_checked(fd, std::move(error));
  if (!error) error = rename_over(dir, temp, to.name);
  if (error) return error;
  guard->placed();
  sync_dir(dir);
  return std::nullopt;
}

}  // namespace

std::optional<ReplaceError> replace_file(const std::string& path,
                                         std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<FilePiece> all(pieces.begin(), pieces.end());
  return replace_file(path, all);
}

// Where the path leads; whether we may write what is there; then the bytes
// go in directly (a device, a FIFO, a stream) or beside it and over it.
std::optional<ReplaceError> replace_file(const std::string& path, std::span<const FilePiece> pieces,
                                         std::span<const FileId> inputs) {
  int links = 0;
  auto resolved = resolve(path, links);
  if (!resolved) return open_error(resolved.error());
  const Destination& to = *resolved;
  // What the open would not let us write is not replaced either: another
  // user's file or FIFO in a shared directory, a read-only file (checked as
  // the open checks, as the effective user).
  if (to.existing && !may_write_existing(to.dir_st, *to.existing)) return open_error(EACCES);
  if (to.direct) return write_directly(to, pieces, inputs);
  if (to.existing && ::faccessat(to.dir.get(), to.name.c_str(), W_OK, AT_EACCESS) != 0) {
    return open_error(errno);
  }
  return replace_by_rename(to, pieces, inputs);
}

Expected<OutputPlace, ReplaceError> find_output_place(const std::string& path) {
  int links = 0;
  auto resolved = resolve(path, links);
  if (!resolved) return open_error(resolved.error());
  const Destination& to = *resolved;
  if (const int code = open_refusal(to)) return open_error(code);
  return OutputPlace{static_cast<std::uint64_t>(to.dir_st.st_dev), static_cast<std::uint64_t>(to.dir_st.st_ino),
                     to.name, to.existing};
}

}  // namespace common
