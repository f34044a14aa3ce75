#include "gapseek/src/hole_crossing.h"

#include <algorithm>

#include "gapseek/src/report.h"

namespace gapseek {

common::Expected<std::optional<std::uint64_t>, common::IoError> HoleCrossing::jump_from(
    std::uint64_t position, crc32::Crc crc) {
  const std::uint64_t window_start = position - window_len_;
  const std::optional<std::uint64_t> no_jump;
  if (window_start < next_hole_) return no_jump;
  // Asking fails only where holes cannot be told of: read on as data.
  const auto give_up = [&] {
    next_hole_ = UINT64_MAX;
    return no_jump;
  };
  auto stretch = reader_.stretch_at(window_start, std::nullopt);
  if (!stretch) return give_up();
  if (stretch->hole) {
    const std::uint64_t hole_end = end_ ? std::min(stretch->end, *end_) : stretch->end;
    if (hole_end > position) {
      if (crc != zeros_crc_) return source_changed();
      next_hole_ = hole_end;
      return std::optional(hole_end);
    }
    // The hole ends inside the window: the next one starts where the data
    // after it ends.
    stretch = reader_.stretch_at(std::max(window_start, hole_end), std::nullopt);
    if (!stretch) return give_up();
  }
  next_hole_ = stretch->hole ? stretch->begin : stretch->end;
  return no_jump;
}

}  // namespace gapseek
