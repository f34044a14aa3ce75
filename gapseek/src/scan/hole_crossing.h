#pragma once

#include <cstdint>
#include <optional>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/source_reader.h"
#include "crc32/crc32.h"

namespace gapseek {

// Where a seekable source's holes let the scan jump past bytes it need not
// read: every window wholly inside a hole has the CRC-32 of that many zero
// bytes, so all of them match or none does, and a window still being read
// for the first time only grows by zeros there. Asked after each block;
// costs a system call only once the scan has reached a hole.
class HoleCrossing {
 public:
  // end: where the scan's part of the source ends, if not at its end.
  HoleCrossing(common::SourceReader& reader, std::optional<std::uint64_t> end) : reader_(reader), end_(end) {}

  // position: where the next byte enters; window_len: the longest window
  // whose bytes have all been read (0 when none has), crc its CRC-32 as the
  // scan read it, zeros_crc that of window_len zero bytes. Where the hole
  // that holds that window and the byte at position ends, if it runs on past
  // position (at most the part's end, and at most limit: a jump that stops
  // short of the hole's end may be asked to go on from there); nothing
  // otherwise. A hole the file
  // system cannot tell of is read as the data it reads as. A window now in a
  // hole whose CRC-32 is not that of its zeros was read as other bytes, a
  // hole punched since: the scan cannot jump on from it as if from zeros,
  // nor go on as if nothing changed, so that is the changed-source failure.
  [[nodiscard]] common::Expected<std::optional<std::uint64_t>, common::IoError> jump_from(
      std::uint64_t position, std::uint64_t window_len, crc32::Crc crc, crc32::Crc zeros_crc,
      std::uint64_t limit = UINT64_MAX);

 private:
  common::SourceReader& reader_;
  std::optional<std::uint64_t> end_;
  std::uint64_t next_hole_ = 0;  // no hole starts between the last window asked about and here
};

}  // namespace gapseek
