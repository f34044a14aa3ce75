// The source scan: the window slid over the whole source, block by block.

#include "gapseek/src/scan.h"

#include <new>

#include "common/progress.h"
#include "common/source_reader.h"
#include "common/text.h"
#include "gapseek/src/candidates.h"
#include "gapseek/src/report.h"
#include "gapseek/src/scan_loop.h"
#include "gapseek/src/scan_parallel.h"

namespace gapseek {
namespace {

// One thread's findings: each match checked as it is found.
class CheckingSink : public ScanSink {
 public:
  CheckingSink(Candidates& candidates, common::Progress* progress)
      : candidates_(candidates), progress_(progress) {}

  bool before_read() override { return !(failure_ = candidates_.flush()); }
  void started(const WindowSource&) override {}
  void reached(std::uint64_t position) override {
    if (progress_) progress_->update(position);
  }
  bool matched(std::uint64_t offset, const WindowBytes& window, std::uint8_t entering) override {
    return !(failure_ = candidates_.check_candidate(offset, window, entering));
  }
  bool block_done() override { return true; }

  std::optional<ScanFailure> failure_;  // what stopped the loop, if the checks did

 private:
  Candidates& candidates_;
  common::Progress* progress_;
};

bool scan_on_one_thread(GapJob& job, std::optional<std::uint64_t> length, std::ostream& out,
                        std::ostream& err, const ScanTuning& tuning) {
  std::optional<common::Progress> progress;
  // Positions in the source, read in order: the time left follows its data.
  if (tuning.progress_fd) progress.emplace(*tuning.progress_fd, length, &job.source.file);
  Candidates candidates(job.source, job.target, out, progress ? &*progress : nullptr, tuning.counts);
  CheckingSink sink(candidates, progress ? &*progress : nullptr);
  const auto fail = [&](const ScanFailure& failure) {
    candidates.report(failure, err);
    return false;
  };
  const std::string source_name = common::quoted(job.source.path);
  try {
    const Target& target = job.target;
    common::SourceReader reader(job.source.file);
    const auto source = sequential_source(reader, length.has_value(), target.missing_len, tuning);
    std::optional<HoleCrossing> holes;
    if (length) holes.emplace(reader, target.missing_len, std::nullopt);
    const ScanLoop loop{target.missing_len, target.needed_crc, true, source_name};
    const LoopEnd end = run_scan_loop(loop, *source, holes ? &*holes : nullptr, tuning, sink);
    if (end.kind == LoopEnd::Ended) return true;
    return fail(end.kind == LoopEnd::Failed ? *end.failure : *sink.failure_);
  } catch (const std::bad_alloc&) {
    // Memory the scan needs as it goes (a window's buffers, a candidate's
    // block, a burst of lines): a failure like any other, the lines found
    // so far kept.
    return fail(scan_out_of_memory(job.source));
  }
}

bool scan_or_throw(GapJob& job, std::ostream& out, std::ostream& err, const ScanTuning& tuning) {
  const auto length = common::seekable_length(job.source.file);
  if (tuning.threads > 1 && length && *length >= job.target.missing_len) {
    const auto starts = segment_starts(job.source.file, job.target.missing_len, *length, tuning);
    if (starts.size() > 1) {
      // Nothing: not even a second thread could start, so this one scans.
      if (const auto done = scan_in_parallel(job, *length, starts, out, err, tuning)) return *done;
    }
  }
  return scan_on_one_thread(job, length, out, err, tuning);
}

}  // namespace

bool scan_source(GapJob job, std::ostream& out, std::ostream& err, const ScanTuning& tuning) {
  try {
    return scan_or_throw(job, out, err, tuning);
  } catch (const std::bad_alloc&) {
    // What the scan takes before it can report a failure itself (the list
    // of the source's data, the threads' shares of it, the names its lines
    // use) fails it the same way, before any line of it.
    report_scan_failure(scan_out_of_memory(job.source), err);
    return false;
  }
}

}  // namespace gapseek
