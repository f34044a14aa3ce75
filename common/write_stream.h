#pragma once

// Writing lines to a stream (standard output) and learning why it failed.

#include <optional>
#include <ostream>
#include <string_view>

namespace common {

// Writes text to out and flushes it. A stream keeps no error code, but the
// write(2) under a failed write or flush leaves one in errno; this is the
// one place that reads it, right after the stream's call, before any other
// call can change it. Nothing when out took everything; else that code
// (EPIPE: the reader went away). A stream that had failed before writes
// nothing, and the code is errno as it stands. Empty text only flushes.
[[nodiscard]] std::optional<int> write_and_flush(std::ostream& out, std::string_view text);

// Whether a write to standard output that failed with code ends the run
// without a word: a reader that went away (a closed pipe), as the signal its
// going usually ends the run. Any other code is a failure to report.
[[nodiscard]] bool stops_quietly(int code);

}  // namespace common
