// The run driver: every setup step in its fixed order, then the Need line,
// then the scan.

#include "gapseek/src/run.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_id.h"
#include "common/keyed_hash.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/write_stream.h"
#include "gapseek/src/args.h"
#include "gapseek/src/exit_status.h"
#include "gapseek/src/jobs_file.h"
#include "gapseek/src/jobs_run.h"
#include "gapseek/src/output_check.h"
#include "gapseek/src/report.h"
#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/scan.h"
#include "gapseek/src/scan/target.h"
#include "gapseek/src/set/set_run.h"
#include "gapseek/src/setup.h"

namespace gapseek {
namespace {

// What setup gathers from the arguments and files before anything is
// reported: a single run is one job, with its source.
struct Setup {
  JobArgs args;
  Input input;
  std::optional<SourceFile> source;
};

Result<Setup> set_up(std::span<const std::string_view> args) {
  if (auto error = check_arg_count(args.size())) return std::move(*error);
  auto mode = parse_mode(args[1]);
  if (!mode) return std::move(mode.error());
  const std::string input_path(args[2]);
  auto target_size = parse_target_size(args[3]);
  if (!target_size) return std::move(target_size.error());
  auto target_crc = parse_target_crc(args[4]);
  if (!target_crc) return std::move(target_crc.error());

  JobArgs job{mode->mode, input_path, *target_size, *target_crc, {}, {}, mode->range};
  auto input = read_input(input_path, job);
  if (!input) return std::move(input.error());

  Setup setup{std::move(job), std::move(*input), {}};
  // Before the source is opened: a run that cannot write its repair, or
  // must not, ends now rather than after the whole scan.
  if (args.size() > 6) {
    const std::string output(args[6]);
    if (auto place = check_output(output); !place) return std::move(place.error());
    setup.args.output_file = output;
  }
  if (args.size() > 5) {
    const std::string source_path(args[5]);
    auto source = common::open_for_reading(source_path);
    if (!source) return io_error("error opening source file ", source_path, std::move(source.error()));
    setup.source.emplace(std::move(*source), source_path);
  }
  if (args.size() > 7) {
    auto digest = parse_target_md5(args[7]);
    if (!digest) return std::move(digest.error());
    setup.args.target_digest = *digest;
  }
  return setup;
}

// --help (-h) or --version (-V): the text on standard output.
int print_about(std::string_view what, std::ostream& out, std::ostream& err) {
  const bool help = what == "--help" || what == "-h";
  const std::string text = help ? std::string(HELP_TEXT) : "gapseek " REPAIR_VERSION "\n";
  if (auto code = common::write_and_flush(out, text)) {
    report_scan_failure(stdout_failure(*code), err);
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

// What the environment asks of the scan: its threads, and a kernel forced.
Result<ScanTuning> tuning_from_environment() {
  const auto threads = thread_count(std::getenv("GAPSEEK_THREADS"));
  if (!threads) return threads.error();
  const auto kernel = slide_kernel(std::getenv(KERNEL_ENV));
  if (!kernel) return kernel.error();
  ScanTuning tuning;
  tuning.kernel = *kernel;
  tuning.threads = *threads;
  tuning.progress_fd = STDERR_FILENO;
  return tuning;
}

// The Need line, without a prefix.
bool write_need(const Target& target, std::ostream& out, std::ostream& err) {
  try {
    const ReportedTarget one[] = {{&target, 0, std::nullopt}};
    return write_needs(one, out, err);
  } catch (const std::bad_alloc&) {  // a line that cannot be made cannot be written either
    report_scan_failure({"Error writing standard output", common::out_of_memory()}, err);
    return false;
  }
}

// The scan, with the notes for a person before and after it.
int scan_with_notes(GapJob job, std::uint64_t target_size, const ScanTuning& tuning, std::ostream& out,
                    std::ostream& err) {
  const bool terminal = notes_wanted();
  // The note after the scan sees the target without its input, which the
  // scan takes: a copy, on a terminal only.
  std::optional<Target> noted;
  if (terminal) {
    const Target& t = job.target;
    noted = Target{t.mode,     {}, t.missing_len, t.needed_crc, t.target_digest, t.output_file,
                   t.input_id, {}, t.placement};
    const ReportedTarget before[] = {{&t, target_size, std::nullopt}};
    write_zeros_notes(before, err);
  }
  CandidateCounts counts;
  if (!scan_source(std::move(job), out, err, tuning, &counts)) return EXIT_FAILED;
  if (terminal) {
    const ReportedTarget after[] = {{&*noted, target_size, std::nullopt}};
    write_outcome_notes(after, {&counts, 1}, {true}, err);
  }
  return EXIT_OK;
}

}  // namespace

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  // The option first; the arguments after it are taken as they would be
  // without it.
  const bool skip_unreadable = args.size() > 1 && args[1] == SKIP_UNREADABLE_OPTION;
  std::vector<std::string_view> rest;
  if (skip_unreadable) {
    rest.push_back(args[0]);
    rest.insert(rest.end(), args.begin() + 2, args.end());
    args = rest;
  }
  if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h" || args[1] == "--version" || args[1] == "-V"))
    return print_about(args[1], out, err);
  auto tuning = tuning_from_environment();
  if (!tuning) {
    report_error(tuning.error(), err);
    return EXIT_FAILED;
  }
  tuning->skip_unreadable = skip_unreadable;
  const bool jobs = args.size() > 1 && args[1] == JOBS_OPTION;
  const bool set = !jobs && is_set_command(args);
  // A scan may check bytes read twice with the keyed hash (jobs, threads,
  // a window not kept in memory, a candidate's window read again): a system
  // that gives no secret for it fails the run here, as a setup error, not
  // halfway through a scan.
  if (jobs || set || args.size() > 5) {
    if (auto error = common::draw_keyed_secret()) {
      report_error({RunError::Io, "error reading random bytes from " + common::quoted(common::URANDOM_PATH),
                    std::move(*error)},
                   err);
      return EXIT_FAILED;
    }
  }
  if (jobs) return run_jobs(args, *tuning, out, err);
  if (set) return run_set(args, *tuning, out, err);
  auto setup = set_up(args);
  if (!setup) {
    report_error(setup.error(), err);
    return EXIT_FAILED;
  }
  const std::uint64_t target_size = setup->args.target_size;
  std::optional<SourceFile> source = std::move(setup->source);
  Target target = make_target(std::move(setup->args), std::move(setup->input));
  if (!write_need(target, out, err)) return EXIT_FAILED;
  if (!source) return EXIT_OK;
  // The output through any name or link, or through a loop device either
  // way round, is not the file the source has open: writing it would
  // replace the source under its own scan, or, for a pipe, feed the
  // candidates back into it without end. A terminal or another character
  // device named for both is no loss.
  if (target.output_file) {
    const common::FileId output_id = common::file_id(*target.output_file);
    const common::FileId source_id = common::file_id(source->file.get());
    if (auto error = refuse_source(*target.output_file, output_id, source->path, source_id)) {
      report_error(*error, err);
      return EXIT_FAILED;
    }
    if (auto error = refuse_larger(*target.output_file, target_size)) {
      report_error(*error, err);
      return EXIT_FAILED;
    }
  }
  return scan_with_notes(GapJob{std::move(*source), std::move(target)}, target_size, *tuning, out, err);
}

}  // namespace gapseek
