#pragma once

// The scan of a seekable source on several threads, each over a segment of
// it, with the same findings, in the same order, as one thread's.

#include <cstdint>
#include <optional>
#include <ostream>

#include "run.h"
#include "scan.h"

namespace gapseek {

// How many threads share a source of source_len bytes: one, or as many as
// tuning allows with each segment at least its least length.
[[nodiscard]] unsigned segment_count(std::uint64_t source_len, std::uint64_t window_len,
                                     const ScanTuning& tuning);

// The scan on `segments` threads over a seekable source of source_len
// bytes, at least the window's length; what scan_source returns. Where not
// every thread can start, on as many as did; nothing, before anything is
// written, when not even two could.
[[nodiscard]] std::optional<bool> scan_in_parallel(const GapJob& job, std::uint64_t source_len,
                                                   unsigned segments, std::ostream& out, std::ostream& err,
                                                   const ScanTuning& tuning);

}  // namespace gapseek
