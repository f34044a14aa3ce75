#pragma once

// What ends a run before the Need line: a setup error, reported once, by
// report.h. (What ends a scan after it is the scan's: scan/scan_failure.h.)

#include <optional>
#include <string>

#include "common/expected.h"
#include "common/io_error.h"
#include "gapseek/src/scan/scan_failure.h"

namespace gapseek {

// What stops a run before the Need line.
struct RunError {
  enum Kind { Usage, Plain, Io };
  Kind kind;
  std::string message;
  std::optional<common::IoError> io;  // Io only
};

template <class T>
using Result = common::Expected<T, RunError>;

}  // namespace gapseek
