// The run driver: every setup step in its fixed order, then the Need line,
// then the scan.

#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "crc32/crc32.h"
#include "crc32/trim.h"
#include "candidates.h"
#include "notes.h"
#include "report.h"
#include "scan.h"
#include "text.h"
#include "write_stream.h"

namespace gapseek {
namespace {

// What setup gathers from the arguments and files before anything is
// reported.
struct Setup {
  Mode mode;
  common::ByteBuffer input;
  common::FileId input_id;
  std::uint64_t target_size;
  std::uint32_t target_crc;
  std::optional<SourceFile> source;
  std::optional<std::string> output_file;
  std::optional<digest::Digest> target_digest;
};

RunError io_error(std::string_view what, std::string_view path, common::IoError io) {
  return {RunError::Io, std::string(what) + common::quoted(path), std::move(io)};
}

Result<std::pair<common::ByteBuffer, common::FileId>> read_input(const std::string& path) {
  auto file = common::open_for_reading(path);
  if (!file) return io_error("error opening input file ", path, std::move(file.error()));
  common::ByteBuffer input;
  if (auto error = common::read_to_end(*file, input)) {
    return io_error("error reading input file ", path, std::move(*error));
  }
  return std::pair{std::move(input), common::file_id(file->get())};  // closed before anything is reported
}

Result<Setup> set_up(std::span<const std::string_view> args) {
  if (auto error = check_arg_count(args.size())) return std::move(*error);
  auto mode = parse_mode(args[1]);
  if (!mode) return std::move(mode.error());
  const std::string input_path(args[2]);
  auto target_size = parse_target_size(args[3]);
  if (!target_size) return std::move(target_size.error());
  auto target_crc = parse_target_crc(args[4]);
  if (!target_crc) return std::move(target_crc.error());

  auto input = read_input(input_path);
  if (!input) return std::move(input.error());
  if (input->first.size() >= *target_size) {
    return RunError{RunError::Plain,
                    "input file should be smaller than target size, " + std::to_string(input->first.size()) +
                        " >= " + std::to_string(*target_size),
                    {}};
  }

  Setup setup{*mode, std::move(input->first), input->second, *target_size, *target_crc, {}, {}, {}};
  if (args.size() > 5) {
    const std::string source_path(args[5]);
    auto source = common::open_for_reading(source_path);
    if (!source) return io_error("error opening source file ", source_path, std::move(source.error()));
    setup.source.emplace(std::move(*source), source_path);
  }
  if (args.size() > 6) setup.output_file = std::string(args[6]);
  if (args.size() > 7) {
    auto digest = parse_target_md5(args[7]);
    if (!digest) return std::move(digest.error());
    setup.target_digest = *digest;
  }
  return setup;
}

// Whether path names the file source has open, through any name or link,
// or through a loop device either way round: writing it would replace the
// source under its own scan, or, for a pipe, feed the candidates back into
// it without end. A terminal or another character device named for both is
// no loss.
bool is_same_file(const std::string& path, const common::Fd& source) {
  return common::file_id(path).same_as(common::file_id(source.get()));
}

}  // namespace

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() > 1 && (args[1] == "--help" || args[1] == "--version")) {
    const std::string text = args[1] == "--help" ? std::string(HELP_TEXT) : "gapseek " REPAIR_VERSION "\n";
    if (auto code = common::write_and_flush(out, text)) {
      report_scan_failure(stdout_failure(*code), err);
      return EXIT_FAILED;
    }
    return EXIT_OK;
  }
  const auto threads = thread_count(std::getenv("GAPSEEK_THREADS"));
  if (!threads) {
    report_error(threads.error(), err);
    return EXIT_FAILED;
  }
  const auto kernel = slide_kernel(std::getenv(KERNEL_ENV));
  if (!kernel) {
    report_error(kernel.error(), err);
    return EXIT_FAILED;
  }
  auto setup = set_up(args);
  if (!setup) {
    report_error(setup.error(), err);
    return EXIT_FAILED;
  }
  Setup& s = *setup;
  const std::uint64_t missing_len = s.target_size - s.input.size();
  const crc32::Crc needed_crc{s.mode == Mode::MissingStart
                                  ? crc32::prefix_crc(s.input, s.target_crc)
                                  : crc32::suffix_crc(s.input, s.target_size, s.target_crc)};
  std::string need;
  try {
    need = need_line(missing_len, needed_crc, s.target_digest);
  } catch (const std::bad_alloc&) {  // a line that cannot be made cannot be written either
    report_scan_failure({"Error writing standard output", common::out_of_memory()}, err);
    return EXIT_FAILED;
  }
  // Flushed before the first source byte is read: the scan may take long.
  if (auto code = common::write_and_flush(out, need)) {
    report_scan_failure(stdout_failure(*code), err);
    return EXIT_FAILED;
  }
  if (!s.source) return EXIT_OK;
  if (s.output_file && is_same_file(*s.output_file, s.source->file)) {
    report_error({RunError::Plain,
                  "output_file " + common::quoted(*s.output_file) + " is the same file as source_file " +
                      common::quoted(s.source->path),
                  {}},
                 err);
    return EXIT_FAILED;
  }

  // Notes for a person, on a terminal only: scripts see every byte as before.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (terminal && crc32::extend_by_zeros(crc32::Crc{0}, missing_len) == needed_crc) {
    err << zeros_note(s.mode, missing_len, s.target_size) << std::flush;
  }
  const Mode mode = s.mode;
  const bool digest_given = s.target_digest.has_value();
  std::optional<std::string> output_name;  // only for the note: nothing else allocates here
  if (terminal && s.output_file) output_name = common::quoted(*s.output_file);

  GapJob job{s.mode,
             std::move(s.input),
             missing_len,
             needed_crc,
             s.target_digest,
             std::move(*s.source),
             std::move(s.output_file),
             s.input_id};
  ScanTuning tuning;
  tuning.kernel = *kernel;
  tuning.threads = *threads;
  tuning.progress_fd = STDERR_FILENO;
  CandidateCounts counts;
  tuning.counts = &counts;
  if (!scan_source(std::move(job), out, err, tuning)) return EXIT_FAILED;
  if (terminal) err << outcome_note(counts, mode, digest_given, output_name) << std::flush;
  return EXIT_OK;
}

}  // namespace gapseek
