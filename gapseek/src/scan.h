#pragma once

// The source scan: a window of missing_len bytes slid over the whole source,
// block by block, every window with the needed CRC-32 checked as a
// candidate; on several threads where the source allows (scan_parallel.h).

#include <ostream>

#include "gapseek/src/failure.h"
#include "gapseek/src/job.h"
#include "gapseek/src/tuning.h"

namespace gapseek {

// Slides a window of missing_len bytes over the whole source and checks every
// window with the needed CRC-32. Returns false when it stopped on a failure,
// which it has written to err.
[[nodiscard]] bool scan_source(GapJob job, std::ostream& out, std::ostream& err,
                               const ScanTuning& tuning = {});

}  // namespace gapseek
