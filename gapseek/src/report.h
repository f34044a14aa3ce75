#pragma once

// How a run reports what is not a finding: a setup error in the layout of
// its kind, the Need line, and the failures that end a scan.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "args.h"
#include "crc32/crc32.h"
#include "digest.h"
#include "io_error.h"

namespace gapseek {

// Writes a setup error in the layout of its kind, then flushes err.
void report_error(const RunError& error, std::ostream& err);

// "Need N bytes with crc XXXXXXXX", then " and <algorithm> D\n" when a
// digest was given ("md5", "sha1" or "sha256"), then "\n".
[[nodiscard]] std::string need_line(std::uint64_t missing_len, crc32::Crc needed_crc,
                                    const std::optional<digest::Digest>& target_digest);

// A failure inside the scan, or of standard output after the Need line.
struct ScanFailure {
  std::string message;
  common::IoError io;
  bool quiet = false;  // a closed pipe on standard output: stop without a line
  std::string aftermath{};  // a second line, where the failure left something behind
};

// What a read of the source gives when bytes read before are no longer the
// same: the source changed under the scan.
[[nodiscard]] common::IoError source_changed();

// Standard output could not be written, the write failing with code.
[[nodiscard]] ScanFailure stdout_failure(int code);
// "<message>: <record form>" on one line, nothing when it is quiet.
void report_scan_failure(const ScanFailure& failure, std::ostream& err);

}  // namespace gapseek
