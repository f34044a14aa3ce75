// How a run reports what is not a finding: setup errors in their three
// layouts, the Need line, and the failures that end a scan (a changed
// source, standard output that cannot be written).

#include "gapseek/src/report.h"

#include <cstdio>

#include "common/text.h"
#include "common/write_stream.h"
#include "gapseek/src/args.h"

namespace gapseek {

void report_error(const RunError& error, std::ostream& err) { report_error(error, err, USAGE_TEXT); }

void report_error(const RunError& error, std::ostream& err, std::string_view usage) {
  switch (error.kind) {
    case RunError::Usage: err << "\nError: " << error.message << "\n\n" << usage; break;
    case RunError::Plain: err << "Error: " << error.message << "\n"; break;
    case RunError::Io:
      err << "\n" << error.message << ": " << common::record_form(*error.io) << "\n\n";
      break;
  }
  err.flush();
}

std::string need_line(std::uint64_t missing_len, std::optional<std::uint64_t> at, crc32::Crc needed_crc,
                      const std::optional<digest::Digest>& target_digest) {
  char crc_hex[9];
  std::snprintf(crc_hex, sizeof crc_hex, "%08x", static_cast<unsigned>(needed_crc));
  std::string line = "Need " + std::to_string(missing_len) + " bytes";
  if (at) line += " at " + std::to_string(*at);
  line.append(" with crc ").append(crc_hex);
  if (target_digest) {
    line.append(" and ").append(digest::algorithm_name(target_digest->algorithm())).append(" ");
    line += target_digest->hex() + "\n";
  }
  return line + "\n";
}

}  // namespace gapseek
