#pragma once

#include <cstdint>
#include <optional>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/source_reader.h"
#include "crc32/crc32.h"

namespace gapseek {

// Where a seekable source's holes let the scan jump past windows that are
// all zeros: every window wholly inside a hole has the CRC-32 of that many
// zero bytes, so all of them match or none does, and none needs its bytes
// read. Asked after each block; costs a system call only once the window
// has reached a hole.
class HoleCrossing {
 public:
  // end: where the scan's part of the source ends, if not at its end.
  // O(log window_len).
  HoleCrossing(common::SourceReader& reader, std::uint64_t window_len, std::optional<std::uint64_t> end)
      : reader_(reader),
        window_len_(window_len),
        zeros_crc_(crc32::extend_by_zeros(crc32::Crc{0}, window_len)),
        end_(end) {}

  // position: where the next byte enters the window; crc: the CRC-32 of the
  // window as the scan read it. Where the hole that holds the whole window
  // ends, if it runs on past position (at most the part's end); nothing
  // otherwise. A hole the file system cannot tell of is read as the data it
  // reads as. A window now in a hole whose CRC-32 is not that of its zeros
  // was read as other bytes, a hole punched since: the scan cannot jump on
  // from it as if from zeros, nor go on as if nothing changed, so that is
  // the changed-source failure.
  [[nodiscard]] common::Expected<std::optional<std::uint64_t>, common::IoError> jump_from(
      std::uint64_t position, crc32::Crc crc);

 private:
  common::SourceReader& reader_;
  std::uint64_t window_len_;
  crc32::Crc zeros_crc_;  // of window_len_ zero bytes
  std::optional<std::uint64_t> end_;
  std::uint64_t next_hole_ = 0;  // no hole starts between the last window asked about and here
};

}  // namespace gapseek
