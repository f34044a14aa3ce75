// The jobs run: every job set up in line order, with a single run's
// parsers and messages, before the source is opened; then the Need lines;
// then the one scan.

#include "gapseek/src/jobs_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/file_id.h"
#include "common/read_file.h"
#include "common/text.h"
#include "gapseek/src/args.h"
#include "gapseek/src/exit_status.h"
#include "gapseek/src/jobs_file.h"
#include "gapseek/src/output_check.h"
#include "gapseek/src/report.h"
#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/scan.h"
#include "gapseek/src/setup.h"

namespace gapseek {
namespace {

RunError plain(std::string message) { return {RunError::Plain, std::move(message), {}}; }

// The jobs file's text: a file, or standard input for "-".
Result<common::ByteBuffer> read_jobs_file(const std::string& path) {
  common::Fd file;
  if (path == "-") {
    file = common::Fd(::dup(STDIN_FILENO));
    if (file.get() < 0) return io_error("error reading jobs file ", path, common::os_error(errno));
  } else {
    auto opened = common::open_for_reading(path);
    if (!opened) return io_error("error opening jobs file ", path, std::move(opened.error()));
    file = std::move(*opened);
  }
  common::ByteBuffer text;
  if (auto error = common::read_to_end(file, text)) return io_error("error reading jobs file ", path, *error);
  return text;
}

// Files the jobs name, to refuse two jobs writing one file, or one job
// writing another's input or the source.
class NamedFiles {
 public:
  void add(const common::FileId& id, std::uint64_t line) {
    if (id.kind == common::FileId::Other) return;
    if (!first_line_) first_line_ = line;
    if (id.kind == common::FileId::Unknown) {
      if (!unknown_line_) unknown_line_ = line;
      return;
    }
    files_[key(id)].push_back({id, line});
  }
  // The line of a file added that is (or may be) id, if any.
  [[nodiscard]] std::optional<std::uint64_t> find(const common::FileId& id) const {
    if (id.kind == common::FileId::Other) return std::nullopt;
    // A file that cannot be told may be any of them, and any may be one.
    if (id.kind == common::FileId::Unknown) return first_line_;
    if (unknown_line_) return unknown_line_;
    const auto it = files_.find(key(id));
    if (it == files_.end()) return std::nullopt;
    for (const auto& [other, line] : it->second) {
      if (other.same_as(id)) return line;
    }
    return std::nullopt;
  }

 private:
  using Key = std::tuple<int, std::uint64_t, std::uint64_t>;
  static Key key(const common::FileId& id) { return {id.kind, id.dev, id.ino}; }
  std::map<Key, std::vector<std::pair<common::FileId, std::uint64_t>>> files_;
  std::optional<std::uint64_t> first_line_, unknown_line_;
};

// Whether path is this process's standard input by another name
// (/dev/stdin, /proc/self/fd/0) where that is a stream (a pipe, a
// terminal), which gives its bytes once only: to one reader of two. A
// regular file opened again is read again from its start.
bool names_stdin(const std::string& path) {
  struct stat named, in;
  return ::fstat(STDIN_FILENO, &in) == 0 && !S_ISREG(in.st_mode) && ::stat(path.c_str(), &named) == 0 &&
         named.st_dev == in.st_dev && named.st_ino == in.st_ino;
}

class JobsSetup {
 public:
  // stdin_user: who reads standard input already (the jobs file, the
  // source), if anyone.
  JobsSetup(std::string source_path, std::optional<std::string> stdin_user)
      : source_path_(std::move(source_path)),
        source_id_(common::file_id(source_path_)),
        stdin_user_(std::move(stdin_user)) {}

  // One line's job; its error, when it has one.
  [[nodiscard]] std::optional<RunError> add(const JobLine& line) {
    auto args = parse_job_line(line);
    if (!args) return std::move(args.error());
    Input input;
    if (args->input_file && names_stdin(*args->input_file)) {
      if (stdin_user_) {
        return plain("input_file " + common::quoted(*args->input_file) + " is standard input, which " +
                     *stdin_user_ + " is read from");
      }
      stdin_user_ = "the input_file of line " + std::to_string(line.number);
    }
    if (args->input_file) {
      auto summary = summarize_input(*args->input_file, *args, block_);
      if (!summary) return std::move(summary.error());
      input = std::move(*summary);
    } else {
      auto placed = place_input(*args, 0);
      if (!placed) return std::move(placed.error());
      input.placement = *placed;
    }
    if (auto error = check_files(*args, input.id, line.number)) return error;
    const std::uint64_t target_size = args->target_size;
    targets.push_back({job_prefix(line.number), make_target(std::move(*args), std::move(input))});
    lines.push_back(line.number);
    sizes.push_back(target_size);
    return std::nullopt;
  }

  // Once the source is open: no output is the file it names now.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, RunError>> check_source(
      const common::Fd& source) const {
    const common::FileId id = common::file_id(source.get());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Target& t = targets[i].target;
      if (!t.output_file) continue;
      if (auto error = refuse_source(*t.output_file, common::file_id(*t.output_file), source_path_, id)) {
        return std::pair{lines[i], std::move(*error)};
      }
    }
    return std::nullopt;
  }

  std::vector<ScanTarget> targets;   // in line order
  std::vector<std::uint64_t> lines;  // each target's line
  std::vector<std::uint64_t> sizes;  // each target's size, for the notes

 private:
  std::optional<RunError> check_files(const JobArgs& args, const common::FileId& input_id,
                                      std::uint64_t line) {
    if (auto other = outputs_.find(input_id)) {
      return plain("input_file " + common::quoted(*args.input_file) + " is the output_file of line " +
                   std::to_string(*other));
    }
    inputs_.add(input_id, line);
    if (!args.output_file) return std::nullopt;
    const std::string& output = *args.output_file;
    auto place = check_output(output);
    if (!place) return std::move(place.error());
    const common::FileId id = common::file_id(output);
    std::optional<std::uint64_t> other = outputs_.find(id);
    // A file not made yet has no identity of its own: where the write
    // would make it tells two names of it apart ("new", "./new", a
    // dangling link to it).
    const auto [name_key, named] = output_names_.try_emplace(name_key_of(*place), line);
    if (!named) other = name_key->second;
    if (other) {
      return plain("output_file " + common::quoted(output) + " is also the output_file of line " +
                   std::to_string(*other));
    }
    if (auto error = refuse_source(output, id, source_path_, source_id_)) return error;
    // Its own input too: a jobs run reads an input again for each
    // candidate, and would find it replaced by the first it wrote.
    if (auto input_line = inputs_.find(id)) {
      return plain("output_file " + common::quoted(output) + " is the input_file of line " +
                   std::to_string(*input_line));
    }
    if (auto error = refuse_larger(output, args.target_size)) return error;
    outputs_.add(id, line);
    return std::nullopt;
  }

  std::string source_path_;
  common::FileId source_id_;
  // Standard input, read once, can be named once: as the jobs file, the
  // source or an input. Who took it, for the message.
  std::optional<std::string> stdin_user_;
  NamedFiles inputs_, outputs_;
  std::map<NameKey, std::uint64_t> output_names_;
  std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(1 << 20);
};

// A setup error of a line: the line named, then the single run's message.
int report_line_error(std::string_view jobs_path, std::uint64_t line, const RunError& error,
                      std::ostream& err) {
  err << "Error in jobs file " << common::quoted(jobs_path) << ", line " << line << ":\n";
  report_error(error, err, JOBS_USAGE_TEXT);
  return EXIT_FAILED;
}

}  // namespace

int run_jobs(std::span<const std::string_view> args, const ScanTuning& tuning, std::ostream& out,
             std::ostream& err) {
  if (args.size() != 4) {
    report_error({RunError::Usage, args.size() < 4 ? "not enough args" : "too many args", {}}, err,
                 JOBS_USAGE_TEXT);
    return EXIT_FAILED;
  }
  const std::string jobs_path(args[2]), source_path(args[3]);
  const bool jobs_from_stdin = jobs_path == "-" || names_stdin(jobs_path);
  std::optional<std::string> stdin_user;
  if (jobs_from_stdin) stdin_user = "the jobs file " + common::quoted(jobs_path);
  if (names_stdin(source_path)) {
    if (stdin_user) {
      report_error(plain("source_file " + common::quoted(source_path) + " is standard input, which " +
                         *stdin_user + " is read from"),
                   err, JOBS_USAGE_TEXT);
      return EXIT_FAILED;
    }
    stdin_user = "the source_file " + common::quoted(source_path);
  }
  auto text = read_jobs_file(jobs_path);
  if (!text) {
    report_error(text.error(), err, JOBS_USAGE_TEXT);
    return EXIT_FAILED;
  }
  JobsSetup setup(source_path, std::move(stdin_user));
  JobLines lines({reinterpret_cast<const char*>(text->data()), text->size()});
  while (const JobLine* line = lines.next()) {
    if (auto error = setup.add(*line)) return report_line_error(jobs_path, line->number, *error, err);
  }
  auto source = common::open_for_reading(source_path);
  if (!source) {
    report_error(io_error("error opening source file ", source_path, std::move(source.error())), err,
                 JOBS_USAGE_TEXT);
    return EXIT_FAILED;
  }
  if (auto error = setup.check_source(*source)) {
    return report_line_error(jobs_path, error->first, error->second, err);
  }
  const auto& targets = setup.targets;
  std::vector<ReportedTarget> reported;
  reported.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i)
    reported.push_back({&targets[i].target, setup.sizes[i], setup.lines[i]});
  if (!write_needs(reported, out, err)) return EXIT_FAILED;

  const bool terminal = notes_wanted();
  std::vector<CandidateCounts> counts(terminal ? targets.size() : 0);
  if (terminal) write_zeros_notes(reported, err);
  const SourceFile source_file(std::move(*source), source_path);
  const std::vector<bool> ended = scan(source_file, targets, out, err, tuning, counts);
  if (terminal) write_outcome_notes(reported, counts, ended, err);
  return std::find(ended.begin(), ended.end(), false) == ended.end() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace gapseek
