#pragma once

#include <cstdint>
#include <optional>

namespace gapseek {

// What the checks of one scan came to, for the note a person sees at its
// end and a set's report.
struct CandidateCounts {
  std::uint64_t found = 0;     // windows with the needed CRC-32
  std::uint64_t accepted = 0;  // of those, the ones the target digest did not rule out
  std::uint64_t written = 0;   // of those, the ones written to output_file
  std::optional<std::uint64_t> last_accepted = std::nullopt;  // the offset of the last accepted
  std::uint64_t skipped = 0;   // stretches of the source that could not be read, skipped while it scanned
};

}  // namespace gapseek
