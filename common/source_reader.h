#pragma once

// The reads of a source scanned block by block: in order from where the
// file stands, or at offsets. The one place where a read that fails after
// some bytes hands those bytes over first and its failure with the next
// call, so what precedes a bad sector is scanned before the run stops.
//
// The scan reads the bytes it slides only through it. (A matching window
// read again to be checked and written is read from the source file
// itself, apart from the scan's order.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/read_file.h"

namespace common {

class SourceReader {
 public:
  explicit SourceReader(const Fd& file) : file_(file) {}
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // Up to out.size() bytes, in order: waits for the first byte, then reads
  // on while more is there at once (a regular file: until out is full).
  // 0 only at the end.
  [[nodiscard]] Expected<std::size_t, IoError> read(std::span<std::uint8_t> out);
  // Fills out from offset at, up to the file's end; leaves the order's
  // position alone.
  [[nodiscard]] Expected<std::size_t, IoError> read_at(std::span<std::uint8_t> out, std::uint64_t at);
  // Fills out wholly, in order or from at: ending early is UnexpectedEof.
  // Whole reads of their own, apart from the protocol above: a failure that
  // waits stays waiting.
  [[nodiscard]] std::optional<IoError> read_exact(std::span<std::uint8_t> out);
  [[nodiscard]] std::optional<IoError> read_exact_at(std::span<std::uint8_t> out, std::uint64_t at);
  // Moves the order's position to `to`, past bytes not to be read (a
  // seekable file only). False, nothing moved, when a failure waits to be
  // given or the file cannot seek there.
  [[nodiscard]] bool skip_to(std::uint64_t to);

  // Whether a failure waits to be given by the next read.
  [[nodiscard]] bool failure_waits() const { return pending_.has_value(); }

  // The length of a regular file (read_file.h's regular_file_length).
  [[nodiscard]] std::optional<std::uint64_t> regular_length() const { return regular_file_length(file_); }
  // The walk over the file's data and holes (read_file.h's next_extent).
  // It moves the file's position and puts it back; where that fails for a
  // reader that reads in order, its reads would go on from the wrong place,
  // so the next one fails instead.
  [[nodiscard]] Expected<Extent, IoError> next_extent(std::uint64_t at, std::optional<std::uint64_t> end);
  // The length the file system reports (read_file.h's file_length).
  [[nodiscard]] Expected<std::uint64_t, IoError> length() const { return file_length(file_); }

 private:
  // A fill's bytes now, its failure, if any, kept for the next call.
  Expected<std::size_t, IoError> take(FillResult fill);

  const Fd& file_;
  std::optional<IoError> pending_;
  bool in_order_ = false;  // read in order from the file's position
};

}  // namespace common
