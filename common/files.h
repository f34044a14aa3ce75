#pragma once

// The file access both programs share. These are the only functions that read
// errno; everything above them sees an IoError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "expected.h"
#include "io_error.h"

namespace common {

// Makes a vector's new elements without initialising them, when given no
// value: growing a buffer that a read fills at once then costs no pass of
// zeros over it.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A whole file's bytes.
using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// An open file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

[[nodiscard]] Expected<Fd, IoError> open_for_reading(const std::string& path);

// The length the file system reports for an open file.
[[nodiscard]] Expected<std::uint64_t, IoError> file_length(const Fd& file);

// The length of a regular file; nothing for pipes, devices and the like,
// whose length says nothing about what a read will give, nor for a regular
// file that reports 0 bytes (files in /proc and /sys), which is read as a
// stream.
[[nodiscard]] std::optional<std::uint64_t> regular_file_length(const Fd& file);

// Appends everything from the current position to the end of the file to out.
// Running out of memory is reported as Kind(OutOfMemory), never thrown.
[[nodiscard]] std::optional<IoError> read_to_end(const Fd& file, ByteBuffer& out);

// Reads until out is full. Ending early is UnexpectedEof; a read interrupted
// by a signal is repeated.
[[nodiscard]] std::optional<IoError> read_exact(const Fd& file, std::span<std::uint8_t> out);

// Fills out from the file's bytes at offset, leaving the file position
// alone. Ending early is UnexpectedEof; interrupted reads are repeated.
[[nodiscard]] std::optional<IoError> pread_exact(const Fd& file, std::span<std::uint8_t> out,
                                                 std::uint64_t offset);

// How much a read that fills a buffer got, and why it stopped short, if it
// failed: a failure after some bytes comes with them, so they can be used
// first.
struct FillResult {
  std::size_t got = 0;
  std::optional<IoError> error;
};
// Waits for the first byte, then reads on while more is there at once (a
// regular file: until out is full), so a slow pipe's bytes are used as they
// come and a fast one's in large blocks. got is 0 only at the end.
[[nodiscard]] FillResult read_ready(const Fd& file, std::span<std::uint8_t> out);
// Reads at offset until out is full or the file ends.
[[nodiscard]] FillResult pread_fill(const Fd& file, std::span<std::uint8_t> out, std::uint64_t offset);

// Whether reads at any offset work: a regular file with a length (above)
// or a block device.
[[nodiscard]] bool is_seekable(const Fd& file);
// The length of a regular file or a block device; nothing for others.
[[nodiscard]] std::optional<std::uint64_t> seekable_length(const Fd& file);

// One read of at most out.size() bytes; 0 at the end of the file.
[[nodiscard]] Expected<std::size_t, IoError> read_some(const Fd& file, std::span<std::uint8_t> out);

// Why replace_file failed: opening (or creating) the file, writing it, or
// producing a ProducedRun's bytes.
struct ReplaceError {
  enum Stage { Open, Write, Produce };
  Stage stage;
  IoError io;
};

// A run of len zero bytes in a file's contents, never held in memory. In a
// regular file it becomes a hole: it reads back as zeros and takes no space.
struct ZeroRun {
  std::uint64_t len;
};

// len bytes that are not in memory, produced a block at a time while the
// file is written: fill(at, out) puts the piece's bytes [at, at + out.size())
// into out, or says why it could not.
struct ProducedRun {
  std::uint64_t len;
  std::function<std::optional<IoError>(std::uint64_t at, std::span<std::uint8_t> out)> fill;
};

// One piece of a file's contents.
using FilePiece = std::variant<std::span<const std::uint8_t>, ZeroRun, ProducedRun>;

// Makes path hold exactly the concatenation of pieces.
//
// The path is followed one component at a time from a directory held open,
// symbolic links included, and every later step (create, link, rename,
// unlink) works in the destination's directory as it was opened, so that
// nothing renamed or replaced on the way during the run can redirect it. In
// a sticky directory that everyone may write, a link is followed only when
// it belongs to the effective user or the directory's owner, and an
// existing regular file is written only when one of them owns it: the
// kernel's protections for such directories, applied whatever the system's
// settings, so another user cannot steer the write with what they plant
// there. Refused: Open with EACCES.
//
// A path that names a regular file or nothing yet is never left half
// written: the bytes go to a new file beside the destination, unnamed until
// complete where the file system allows (O_TMPFILE), which is flushed to
// disk, named and renamed over it only when complete. On failure nothing of
// it is left and the destination keeps what it held. An existing
// destination keeps its permission bits, and its owner and group where the
// process may set them (if not, the set-user-ID and set-group-ID bits go).
// A destination that exists and is not a regular file (a device, a FIFO, a
// directory, a pipe named through /proc/self/fd) is opened and written
// directly; so is a file that may be written in a directory that may not be
// added to, after its space is reserved and the file-size limit checked.
// What a direct open would refuse (a read-only file, a loop of links) is
// refused, and the error reported is the one a direct open or write would
// give; a rename over the destination that is refused is an Open failure.
[[nodiscard]] std::optional<ReplaceError> replace_file(const std::string& path,
                                                       std::span<const FilePiece> pieces);
[[nodiscard]] std::optional<ReplaceError> replace_file(
    const std::string& path, std::span<const std::span<const std::uint8_t>> pieces);

}  // namespace common
