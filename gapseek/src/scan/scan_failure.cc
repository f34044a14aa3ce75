/*
 * Builds each failure as a value holding its text and I/O error, which report_scan_failure later
 * turns into lines on the caller's stream.
 */
#include "gapseek/src/scan/scan_failure.h"

#include "common/text.h"
#include "common/write_stream.h"

namespace gapseek {

common::IoError source_changed() { return common::changed_while_read("source changed while it was scanned"); }

ScanFailure read_failure(const SourceFile& source, common::IoError io) {
  return {"Error reading source_file " + common::quoted(source.path), std::move(io)};
}

ScanFailure initial_block_failure(const SourceFile& source, common::IoError io) {
  return {"Error reading initial block of source_file " + common::quoted(source.path), std::move(io)};
}

// Shares read_failure's message, so only the io part of the line tells it from a failed read.
ScanFailure scan_out_of_memory(const SourceFile& source) {
  return read_failure(source, common::out_of_memory());
}

// Whether the failure is quiet is settled here from code, the third field.
ScanFailure stdout_failure(int code) {
  return {"Error writing standard output", common::os_error(code), common::stops_quietly(code)};
}

// A quiet failure returns first, so its aftermath is dropped too.
void report_scan_failure(const ScanFailure& failure, std::ostream& err, std::string_view prefix) {
  if (failure.quiet) return;
  err << prefix << failure.message << ": " << common::record_form(failure.io) << "\n";
  if (!failure.aftermath.empty()) err << prefix << failure.aftermath << "\n";
  err << std::flush;
}

}  // namespace gapseek
