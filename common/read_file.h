#pragma once

// Reading files: open, measure, read whole or in blocks, at an offset or as
// a stream. With replace_file.h and write_stream.h, the only functions that
// report what errno says; everything above them sees an IoError. (The
// progress line and the keyed hash's secret read errno too, but only to
// retry a call that a signal interrupted.)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/io_error.h"

namespace common {

// Linux moves at most this much in one read or write call.
inline constexpr std::size_t MAX_IO_CHUNK = 0x7FFFF000;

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

// The length of a file where reads at any offset work, a regular file with
// a length (above) or a block device; nothing for others.
[[nodiscard]] std::optional<std::uint64_t> seekable_length(const Fd& file);

// Where a file's data and holes lie (SEEK_DATA, SEEK_HOLE): a hole is a run
// of zero bytes the file system does not store, which reads as zeros. A file
// system without holes reports every byte as data. The file position is
// left where it was.
// Where the data after a point of a file lies: from that point a hole up
// to data_begin (none when they are equal), then data up to data_end.
// data_begin == data_end: only a hole follows, up to there.
struct Extent {
  std::uint64_t data_begin, data_end;
};
// Data whose end the file system contradicts (the file changed between the
// two asks) is taken to run this far, then asked about again.
inline constexpr std::uint64_t UNSURE_DATA_LEN = 1 << 20;
// The walk over a file's data and holes, one extent a call, from at up to
// end (unset: the file's end; a hole then ends there): two system calls
// (SEEK_DATA, SEEK_HOLE), one where only a hole follows, and an fstat for
// a hole to an unset end. Where holes cannot be told of, everything is
// data, and from the file's end on a further UNSURE_DATA_LEN: reading it
// finds the end.
[[nodiscard]] Expected<Extent, IoError> next_extent(const Fd& file, std::uint64_t at,
                                                    std::optional<std::uint64_t> end);

// One read of at most out.size() bytes; 0 at the end of the file.
[[nodiscard]] Expected<std::size_t, IoError> read_some(const Fd& file, std::span<std::uint8_t> out);

}  // namespace common
