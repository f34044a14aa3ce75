#pragma once

// How a run reports what is not a finding: a setup error in the layout of
// its kind, the Need line, and the failures that end a scan.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/io_error.h"
#include "crc32/crc32.h"
#include "digest/digest.h"
#include "gapseek/src/failure.h"
#include "gapseek/src/job.h"

namespace gapseek {

// Writes a setup error in the layout of its kind, then flushes err; a usage
// error ends with usage (the single run's, or a jobs run's).
void report_error(const RunError& error, std::ostream& err, std::string_view usage);
void report_error(const RunError& error, std::ostream& err);

// "Need N bytes with crc XXXXXXXX", then " and <algorithm> D\n" when a
// digest was given ("md5", "sha1" or "sha256"), then "\n".
[[nodiscard]] std::string need_line(std::uint64_t missing_len, crc32::Crc needed_crc,
                                    const std::optional<digest::Digest>& target_digest);

// What a read of the source gives when bytes read before are no longer the
// same: the source changed under the scan.
[[nodiscard]] common::IoError source_changed();

// The failure of a scan that ran out of memory.
[[nodiscard]] ScanFailure scan_out_of_memory(const SourceFile& source);

// Standard output could not be written, the write failing with code.
[[nodiscard]] ScanFailure stdout_failure(int code);
// "<message>: <record form>" on one line, nothing when it is quiet; each
// line after prefix, the job's when many run at once.
void report_scan_failure(const ScanFailure& failure, std::ostream& err, std::string_view prefix = {});

}  // namespace gapseek
