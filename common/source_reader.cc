/*
 * Reads a source in order or at offsets, giving the bytes before a failure first. read and read_at
 * pass each fill through take, which parks a late error in pending_ for whichever of them runs
 * next. Once set, in_order_ stays set and makes next_extent check the file position.
 */
#include "common/source_reader.h"

#include <unistd.h>

#include <utility>

namespace common {

Expected<std::size_t, IoError> SourceReader::take(FillResult fill) {
  if (fill.error) {
    if (fill.got == 0) return std::move(*fill.error);
    // With got at 100 and an error, this call returns 100 and the next read returns the error.
    pending_ = std::move(fill.error);
  }
  return fill.got;
}

Expected<std::size_t, IoError> SourceReader::read(std::span<std::uint8_t> out) {
  in_order_ = true;
  if (pending_) return std::exchange(pending_, std::nullopt).value();
  return take(read_ready(file_, out));
}

Expected<std::size_t, IoError> SourceReader::read_at(std::span<std::uint8_t> out, std::uint64_t at) {
  if (pending_) return std::exchange(pending_, std::nullopt).value();
  return take(pread_fill(file_, out, at));
}

std::optional<IoError> SourceReader::read_exact(std::span<std::uint8_t> out) {
  in_order_ = true;
  return common::read_exact(file_, out);
}

std::optional<IoError> SourceReader::read_exact_at(std::span<std::uint8_t> out, std::uint64_t at) {
  return pread_exact(file_, out, at);
}

bool SourceReader::skip_to(std::uint64_t to) {
  in_order_ = true;
  if (pending_) return false;
  // The bound is tested before the cast, since a larger value would not fit off_t.
  return to <= static_cast<std::uint64_t>(INT64_MAX) &&
         ::lseek(file_.get(), static_cast<off_t>(to), SEEK_SET) == static_cast<off_t>(to);
}

Expected<Extent, IoError> SourceReader::next_extent(std::uint64_t at, std::optional<std::uint64_t> end) {
  // Only a reader in order asks where the position stands: readers at
  // offsets on other threads may move it in between.
  const off_t before = in_order_ ? ::lseek(file_.get(), 0, SEEK_CUR) : -1;
  auto extent = common::next_extent(file_, at, end);
  // A before of -1, as on a pipe, skips the check; a failure already waiting is kept.
  if (before >= 0 && ::lseek(file_.get(), 0, SEEK_CUR) != before && !pending_) {
    pending_ = extent ? os_error(EIO) : extent.error();
  }
  return extent;
}

}  // namespace common
