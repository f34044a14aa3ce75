#include "gapseek/src/scan/hole_crossing.h"

#include <algorithm>

#include "gapseek/src/scan/scan_failure.h"

namespace gapseek {

common::Expected<std::optional<std::uint64_t>, common::IoError> HoleCrossing::jump_from(
    std::uint64_t position, std::uint64_t window_len, crc32::Crc crc, crc32::Crc zeros_crc,
    std::uint64_t limit) {
  const std::uint64_t window_start = position - window_len;
  const std::optional<std::uint64_t> no_jump;
  // Never jumping is always sound: the bytes are read instead. So a window
  // that grew back past where data was last found is only read on.
  if (window_start < next_hole_) return no_jump;
  // Asking fails only where holes cannot be told of: read on as data.
  const auto give_up = [&] {
    next_hole_ = UINT64_MAX;
    return no_jump;
  };
  // The data after the window's start, and the hole before it.
  const auto extent = reader_.next_extent(window_start, std::nullopt);
  if (!extent) return give_up();
  const std::uint64_t hole_end = end_ ? std::min(extent->data_begin, *end_) : extent->data_begin;
  if (hole_end > position && limit > position) {
    if (window_len != 0 && crc != zeros_crc) return source_changed();
    if (limit < hole_end) return std::optional(limit);  // still in the hole, to be asked about again
    next_hole_ = hole_end;
    return std::optional(hole_end);
  }
  next_hole_ = extent->data_end;  // no hole starts before the data's end
  return no_jump;
}

}  // namespace gapseek
