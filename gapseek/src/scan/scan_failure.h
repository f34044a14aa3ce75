#pragma once

// What ends a scan, or one of its targets, after the Need line: each text a
// scan fails with, made here and nowhere else, and how it is reported.

#include <ostream>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "gapseek/src/scan/target.h"

namespace gapseek {

// A failure inside the scan, or of standard output after the Need line.
struct ScanFailure {
  std::string message;
  common::IoError io;
  bool quiet = false;       // a closed pipe on standard output: stop without a line
  std::string aftermath{};  // a second line, where the failure left something behind
};

// What a read of the source gives when bytes read before are no longer the
// same: the source changed under the scan.
[[nodiscard]] common::IoError source_changed();

// Reading the source failed with io: past its first window, or in it (the
// initial block: a source shorter than the window fails there too).
[[nodiscard]] ScanFailure read_failure(const SourceFile& source, common::IoError io);
[[nodiscard]] ScanFailure initial_block_failure(const SourceFile& source, common::IoError io);

// The failure of a scan that ran out of memory.
[[nodiscard]] ScanFailure scan_out_of_memory(const SourceFile& source);

// Standard output could not be written, the write failing with code.
[[nodiscard]] ScanFailure stdout_failure(int code);

// "<message>: <record form>" on one line, nothing when it is quiet; each
// line after prefix, the job's when many run at once.
void report_scan_failure(const ScanFailure& failure, std::ostream& err, std::string_view prefix = {});

}  // namespace gapseek
