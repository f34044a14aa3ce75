/*
 * Walks a jobs file's text and turns each line that holds a job into typed arguments.
 * JobLines::next cuts lines off the front and hands out views through one reused JobLine, so the
 * text must outlive them. parse_job_line stops at the first bad field and copies the paths it
 * keeps.
 */
#include "gapseek/src/jobs_file.h"

#include <utility>

#include "gapseek/src/args.h"

namespace gapseek {
namespace {

// Empty fields count: "a\t\tb" gives three, and a trailing tab adds an empty last one.
void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return;
    line.remove_prefix(tab + 1);
  }
}

std::optional<std::string> unless_empty(std::string_view field) {
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

}  // namespace

const JobLine* JobLines::next() {
  while (!text_.empty()) {
    const std::size_t end = text_.find('\n');
    std::string_view line = text_.substr(0, end);
    // At npos, end + 1 would wrap to 0 and remove nothing, so an unterminated last line would come
    // back forever.
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    // Counted before the skip below, so numbers stay those of the file.
    ++line_.number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    split_fields(line, line_.fields);
    return &line_;
  }
  return nullptr;
}

Result<JobArgs> parse_job_line(const JobLine& line) {
  const auto& f = line.fields;
  if (f.size() < 4)
    return RunError{RunError::Plain, "not enough fields: " + std::to_string(f.size()) + " of 4 to 6", {}};
  if (f.size() > 6)
    return RunError{RunError::Plain, "too many fields: " + std::to_string(f.size()) + " of 4 to 6", {}};
  // No argument of a single run can hold one, and a path would end at it.
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i].find('\0') != std::string_view::npos) {
      return RunError{RunError::Plain, "field " + std::to_string(i + 1) + " holds a NUL byte", {}};
    }
  }
  auto mode = parse_mode(f[0]);
  if (!mode) return std::move(mode.error());
  auto size = parse_target_size(f[2]);
  if (!size) return std::move(size.error());
  auto crc = parse_target_crc(f[3]);
  if (!crc) return std::move(crc.error());
  JobArgs args{mode->mode, unless_empty(f[1]), *size, *crc, std::nullopt, std::nullopt, mode->range};
  if (f.size() > 4) args.output_file = unless_empty(f[4]);
  if (f.size() > 5) {
    // Unlike an empty fifth field, an empty sixth still goes to its parser.
    auto digest = parse_target_md5(f[5]);
    if (!digest) return std::move(digest.error());
    args.target_digest = *digest;
  }
  return args;
}

}  // namespace gapseek
