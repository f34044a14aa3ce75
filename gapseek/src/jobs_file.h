#pragma once

// A jobs file: one job a line, the arguments a single run takes without the
// source, separated by tabs:
//
//   mode  input_file  target_size  target_crc  [output_file  [target_digest]]
//
// Empty lines and lines whose first character is '#' are skipped; a line
// may end in CR LF. An empty input_file is an empty input (the whole file
// is sought by its size and CRC-32); an empty output_file is none (a digest
// may still follow).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"
#include "gapseek/src/failure.h"
#include "gapseek/src/scan/target.h"

namespace gapseek {

// A job's line as written, its fields not yet parsed. Views into the
// file's text.
struct JobLine {
  std::uint64_t number;  // 1 for the file's first line
  std::vector<std::string_view> fields;
};

// The lines of a jobs file that hold jobs, one at a time, in order: a
// million lines need no more memory than one.
class JobLines {
 public:
  explicit JobLines(std::string_view text) : text_(text) {}
  // The next line that holds a job, or nothing at the end; valid until the
  // next call. Linear in the text it passes.
  [[nodiscard]] const JobLine* next();

 private:
  std::string_view text_;
  JobLine line_{0, {}};
};

// A job's arguments, parsed with a single run's parsers.
struct JobArgs {
  Mode mode;
  std::optional<std::string> input_file;  // nothing: an empty input
  std::uint64_t target_size;
  std::uint32_t target_crc;
  std::optional<std::string> output_file;
  std::optional<digest::Digest> target_digest;
  MissingRange range{};  // for Mode::MissingRange
};

// The fields of line parsed in a single run's order, with its messages; a
// line of fewer than 4 or more than 6 fields is refused first.
[[nodiscard]] Result<JobArgs> parse_job_line(const JobLine& line);

}  // namespace gapseek
