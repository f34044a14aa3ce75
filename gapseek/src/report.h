#pragma once

// How a run reports what is not a finding: a setup error in the layout of
// its kind, and the Need line. (The failures that end a scan are the
// scan's: scan/scan_failure.h.)

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/io_error.h"
#include "crc32/crc32.h"
#include "digest/digest.h"
#include "gapseek/src/failure.h"
#include "gapseek/src/scan/scan_failure.h"

namespace gapseek {

// Writes a setup error in the layout of its kind, then flushes err; a usage
// error ends with usage (the single run's, or a jobs run's).
void report_error(const RunError& error, std::ostream& err, std::string_view usage);
void report_error(const RunError& error, std::ostream& err);

// "Need N bytes with crc XXXXXXXX" ("Need N bytes at OFFSET with crc
// XXXXXXXX" for bytes missing at a known offset), then " and <algorithm>
// D\n" when a digest was given ("md5", "sha1" or "sha256"), then "\n".
[[nodiscard]] std::string need_line(std::uint64_t missing_len, std::optional<std::uint64_t> at,
                                    crc32::Crc needed_crc,
                                    const std::optional<digest::Digest>& target_digest);

}  // namespace gapseek
