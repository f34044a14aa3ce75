// The setup steps both drivers share: the input, the target, the Need
// lines and the notes around the scan.

#include "gapseek/src/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/text.h"
#include "common/write_stream.h"
#include "crc32/crc32.h"
#include "crc32/trim.h"
#include "gapseek/src/notes.h"
#include "gapseek/src/report.h"
#include "gapseek/src/scan/input_again.h"

namespace gapseek {
namespace {

// Every line of text after prefix.
std::string prefixed(std::string_view text, std::string_view prefix) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix).append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

Result<common::Fd> open_input(const std::string& path) {
  auto file = common::open_for_reading(path);
  if (!file) return io_error("error opening input file ", path, std::move(file.error()));
  return std::move(*file);
}

RunError read_error(const std::string& path, common::IoError io) {
  return io_error("error reading input file ", path, std::move(io));
}

// The whole of file, held.
Result<Input> hold_input(const common::Fd& file, const std::string& path) {
  common::ByteBuffer bytes;
  if (auto error = common::read_to_end(file, bytes)) return read_error(path, std::move(*error));
  Input input;
  input.len = bytes.size();
  input.held = std::move(bytes);
  input.id = common::file_id(file.get());
  return input;
}

std::string prefix_of(const ReportedTarget& t) { return t.line ? job_prefix(*t.line) : std::string(); }

}  // namespace

std::string job_prefix(std::uint64_t line) { return std::to_string(line) + ": "; }

RunError io_error(std::string_view what, std::string_view path, common::IoError io) {
  return {RunError::Io, std::string(what) + common::quoted(path), std::move(io)};
}

Result<Input> read_input(const std::string& path) {
  auto file = open_input(path);
  if (!file) return std::move(file.error());
  return hold_input(*file, path);  // closed before anything is reported
}

Result<Input> summarize_input(const std::string& path, std::span<std::uint8_t> block) {
  auto file = open_input(path);
  if (!file) return std::move(file.error());
  struct stat st;
  const bool stated = ::fstat(file->get(), &st) == 0;
  if (stated && !S_ISREG(st.st_mode)) return hold_input(*file, path);
  Input input;
  common::KeyedHasher hash;
  crc32::Crc crc{0};
  for (;;) {
    const auto fill = common::read_ready(*file, block);
    const auto bytes = block.first(fill.got);
    crc = crc32::extend(crc, bytes);
    hash.update(bytes);
    input.len += fill.got;
    if (fill.error) return read_error(path, std::move(*fill.error));
    if (fill.got == 0) break;
  }
  input.crc = static_cast<std::uint32_t>(crc);
  input.digest = hash.digest();
  input.id = common::file_id(file->get());
  if (stated) input.identity = input_identity(st);
  return input;
}

std::optional<RunError> refuse_not_smaller(std::uint64_t input_len, std::uint64_t target_size) {
  if (input_len < target_size) return std::nullopt;
  return RunError{RunError::Plain,
                  "input file should be smaller than target size, " + std::to_string(input_len) +
                      " >= " + std::to_string(target_size),
                  {}};
}

Target make_target(JobArgs args, Input input) {
  const std::uint64_t missing_len = args.target_size - input.len;
  const bool start = args.mode == Mode::MissingStart;
  std::uint32_t needed_crc;
  if (input.held) {
    needed_crc = start ? crc32::prefix_crc(*input.held, args.target_crc)
                       : crc32::suffix_crc(*input.held, args.target_size, args.target_crc);
  } else {
    needed_crc = start ? crc32::prefix_crc(input.crc, input.len, args.target_crc)
                       : crc32::suffix_crc(input.crc, input.len, args.target_size, args.target_crc);
  }
  Target target{
      args.mode, {}, missing_len, crc32::Crc{needed_crc}, args.target_digest, std::move(args.output_file),
      input.id};
  if (input.held) {
    target.input = std::move(*input.held);
  } else if (input.len != 0) {
    target.input_again = InputRecord{*args.input_file, input.len, input.digest, input.identity};
  }
  return target;
}

bool write_needs(std::span<const ReportedTarget> targets, std::ostream& out, std::ostream& err) {
  std::string needs;
  for (const ReportedTarget& t : targets) {
    needs += prefixed(need_line(t.target->missing_len, t.target->needed_crc, t.target->target_digest),
                      prefix_of(t));
  }
  if (auto code = common::write_and_flush(out, needs)) {
    for (const ReportedTarget& t : targets) report_scan_failure(stdout_failure(*code), err, prefix_of(t));
    return false;
  }
  return true;
}

bool notes_wanted() { return ::isatty(STDERR_FILENO) == 1; }

void write_zeros_notes(std::span<const ReportedTarget> targets, std::ostream& err) {
  std::string notes;
  for (const ReportedTarget& t : targets) {
    const Target& target = *t.target;
    if (crc32::extend_by_zeros(crc32::Crc{0}, target.missing_len) == target.needed_crc) {
      notes += prefixed(zeros_note(target.mode, target.missing_len, t.target_size), prefix_of(t));
    }
  }
  err << notes << std::flush;
}

void write_outcome_notes(std::span<const ReportedTarget> targets, std::span<const CandidateCounts> counts,
                         const std::vector<bool>& ended, std::ostream& err) {
  std::string notes;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!ended[i]) continue;
    const Target& target = *targets[i].target;
    std::optional<std::string> output_name;
    if (target.output_file) output_name = common::quoted(*target.output_file);
    notes += prefixed(
        with_skipped_note(outcome_note(counts[i], target.mode, target.target_digest.has_value(), output_name),
                          counts[i].skipped),
        prefix_of(targets[i]));
  }
  err << notes << std::flush;
}

}  // namespace gapseek
