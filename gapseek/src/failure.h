#pragma once

// What ends a run early: a setup error before the Need line, or a failure
// of the scan after it. Each is reported once, by report.h.

#include <optional>
#include <string>

#include "common/expected.h"
#include "common/io_error.h"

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

// A failure inside the scan, or of standard output after the Need line.
struct ScanFailure {
  std::string message;
  common::IoError io;
  bool quiet = false;       // a closed pipe on standard output: stop without a line
  std::string aftermath{};  // a second line, where the failure left something behind
};

}  // namespace gapseek
