#pragma once

// The source scan: the source read once, one window slid over it for each
// distinct missing length, and each match checked for every target of that
// length that wants its CRC-32. A single run is its case of one target.

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/target.h"
#include "gapseek/src/scan/tuning.h"

namespace gapseek {

// Scans source for every target (in the order given), printing each
// target's lines as a single run of it would, each after its prefix. The
// lines of one block come in the order the scan reached each window's last
// byte, ties in the order given. A target whose output cannot be written
// stops there with its failure's line; a failure to read the source, or to
// write standard output, stops every target still scanning. Gives whether
// each target was scanned to the end of the source. counts: empty, or one
// for each target, added to as its windows are checked.
[[nodiscard]] std::vector<bool> scan(const SourceFile& source, std::span<const ScanTarget> targets,
                                     std::ostream& out, std::ostream& err, const ScanTuning& tuning,
                                     std::span<CandidateCounts> counts = {});

// The scan of one target, its lines without a prefix: false when it stopped
// on a failure, which it has written to err. counts, if given, is added to
// as its windows are checked.
[[nodiscard]] bool scan_source(GapJob job, std::ostream& out, std::ostream& err,
                               const ScanTuning& tuning = {}, CandidateCounts* counts = nullptr);

}  // namespace gapseek
