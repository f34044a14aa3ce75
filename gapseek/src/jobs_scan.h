#pragma once

// The scan of one source for many targets at once: the source read once,
// one window slid over it for each distinct missing length, and each match
// checked for every target of that length that wants its CRC-32.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gapseek/src/counts.h"
#include "gapseek/src/job.h"
#include "gapseek/src/tuning.h"

namespace gapseek {

// One target of many, and the line of the jobs file it came from.
struct NumberedTarget {
  std::uint64_t line;
  Target target;
};

// What each line of a target's is printed after: "<line>: ".
[[nodiscard]] std::string job_prefix(std::uint64_t line);

// Scans source for every target (in line order), printing each target's
// lines as a single run of it would, each after "<line>: ". The lines of
// one block come in the order the scan reached each window's last byte,
// ties in line order. A target whose output cannot be written stops there
// with its failure's line; a failure to read the source, or to write
// standard output, stops every target still scanning. Gives whether each
// target was scanned to the end of the source. counts: empty, or one for
// each target, added to as its windows are checked.
[[nodiscard]] std::vector<bool> scan_jobs(const SourceFile& source, std::span<const NumberedTarget> targets,
                                          std::ostream& out, std::ostream& err, const ScanTuning& tuning,
                                          std::span<CandidateCounts> counts = {});

}  // namespace gapseek
