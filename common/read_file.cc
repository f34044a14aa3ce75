#include "common/read_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

namespace common {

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

namespace {

// A regular file whose length means what a read will give. Files in /proc
// and /sys report 0 (or a page) whatever they hold: 0 is taken to mean that
// only reading tells, as for a pipe. A file that is truly empty reads the
// same either way.
bool has_length(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size > 0; }

}  // namespace

std::optional<std::uint64_t> regular_file_length(const Fd& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !has_length(st)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<IoError> read_to_end(const Fd& file, ByteBuffer& out) {
  try {
    if (const auto length = regular_file_length(file); length && *length > 0) {
      // A length this address space cannot hold (4 GiB on a 32-bit system)
      // is memory that cannot be had: cut to a size_t, it would have the
      // file read on into a buffer that then cannot grow.
      if (*length >= out.max_size() - out.size()) return out_of_memory();
      // One byte more than the reported length, so a file that did not change
      // is read and its end seen without growing the buffer.
      out.reserve(out.size() + static_cast<std::size_t>(*length) + 1);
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

std::optional<std::uint64_t> seekable_length(const Fd& file) {
  // Asked without moving the file's position, which a reader in order reads
  // on from: a seek to the end that could not be taken back would leave it
  // reading nothing.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  if (has_length(st)) return static_cast<std::uint64_t>(st.st_size);
  // A block device's size: stat gives 0 for it.
  std::uint64_t size = 0;
  if (S_ISBLK(st.st_mode) && ::ioctl(file.get(), BLKGETSIZE64, &size) == 0) return size;
  return std::nullopt;
}

namespace {

// lseek with SEEK_DATA or SEEK_HOLE from `from`: where it lands, or -1 with
// seek_errno set. The file position is put back where it was, for a reader
// that reads on from it; where it cannot be, that reader would go on from
// the wrong place without a word, so that fails the call itself.
Expected<off_t, IoError> seek_keeping_position(const Fd& file, std::uint64_t from, int whence,
                                               int& seek_errno) {
  const off_t position = ::lseek(file.get(), 0, SEEK_CUR);
  if (position < 0) return os_error(errno);
  const off_t at = ::lseek(file.get(), static_cast<off_t>(from), whence);
  seek_errno = errno;
  if (::lseek(file.get(), position, SEEK_SET) != position) return os_error(errno);
  return at;
}

// The first byte of data at or after from; nothing when only a hole (or
// nothing) follows.
Expected<std::optional<std::uint64_t>, IoError> next_data(const Fd& file, std::uint64_t from) {
  if (from > static_cast<std::uint64_t>(INT64_MAX)) return std::optional<std::uint64_t>();
  int seek_errno = 0;
  const auto at = seek_keeping_position(file, from, SEEK_DATA, seek_errno);
  if (!at) return at.error();
  if (*at >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*at));
  if (seek_errno == ENXIO) return std::optional<std::uint64_t>();
  if (seek_errno == EINVAL) return std::optional<std::uint64_t>(from);  // holes not supported: all data
  return os_error(seek_errno);
}

// The first byte of a hole at or after from; the file's end counts as one.
Expected<std::uint64_t, IoError> next_hole(const Fd& file, std::uint64_t from) {
  if (from > static_cast<std::uint64_t>(INT64_MAX)) return from;
  int seek_errno = 0;
  const auto at = seek_keeping_position(file, from, SEEK_HOLE, seek_errno);
  if (!at) return at.error();
  if (*at >= 0) return static_cast<std::uint64_t>(*at);
  if (seek_errno == ENXIO) return from;  // at or past the end
  if (seek_errno == EINVAL) {            // holes not supported: the end is the only one
    const auto length = file_length(file);
    if (!length) return length.error();
    return std::max(*length, from);
  }
  return os_error(seek_errno);
}

}  // namespace

Expected<Extent, IoError> next_extent(const Fd& file, std::uint64_t at, std::optional<std::uint64_t> end) {
  const std::uint64_t bound = end.value_or(UINT64_MAX);
  if (at >= bound) return Extent{at, at};
  const auto data = next_data(file, at);
  if (!data) return data.error();
  if (!*data) {  // a hole, if anything, to the end
    if (end) return Extent{*end, *end};
    const auto length = file_length(file);
    if (!length) return length.error();
    const std::uint64_t stop = std::max(*length, at);
    return Extent{stop, stop};
  }
  const std::uint64_t begin = std::max(**data, at);
  if (begin >= bound) return Extent{bound, bound};
  const auto hole = next_hole(file, begin);
  if (!hole) return hole.error();
  const std::uint64_t data_end =
      *hole > begin ? *hole : begin + std::min(UNSURE_DATA_LEN, UINT64_MAX - begin);
  return Extent{begin, std::min(data_end, bound)};
}

Expected<std::size_t, IoError> read_some(const Fd& file, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(file.get(), out.data(), std::min(out.size(), MAX_IO_CHUNK));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

}  // namespace common
