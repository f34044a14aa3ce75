// The source scan: the window slid over the whole source, block by block.

#include "scan.h"

#include <new>

#include "candidates.h"
#include "crc32/slide.h"
#include "scan_parallel.h"
#include "text.h"
#include "window_source.h"

namespace gapseek {

ScanFailure scan_out_of_memory(const SourceFile& source) {
  return {"Error reading source_file " + common::quoted(source.path), common::out_of_memory()};
}

namespace {

bool scan_or_throw(GapJob& job, std::ostream& out, std::ostream& err, const ScanTuning& tuning) {
  const auto length = common::seekable_length(job.source.file);
  if (tuning.threads > 1 && length && *length >= job.missing_len) {
    const auto starts = segment_starts(job, *length, tuning);
    if (starts.size() > 1) {
      // Nothing: not even a second thread could start, so this one scans.
      if (const auto done = scan_in_parallel(job, *length, starts, out, err, tuning)) return *done;
    }
  }
  const std::string source_name = common::quoted(job.source.path);
  std::optional<common::Progress> progress;
  if (tuning.progress_fd) progress.emplace(*tuning.progress_fd, length);
  Candidates candidates(job, out, progress ? &*progress : nullptr, tuning.counts);
  const auto fail = [&](const ScanFailure& failure) {
    candidates.report(failure, err);
    return false;
  };

  try {
    const auto source = sequential_source(job.source, job.missing_len, tuning);
    auto first = source->start();
    if (!first)
      return fail({"Error reading initial block of source_file " + source_name, std::move(first.error())});
    crc32::Crc crc = *first;
    if (crc == job.needed_crc) {
      if (auto failure = candidates.check_candidate(0, source->first_window(), 0)) return fail(*failure);
    }

    BlockSlider slider(job.missing_len, job.needed_crc, tuning.kernel, tuning.block_len);
    std::optional<HoleCrossing> holes;
    if (length) holes.emplace(job.source.file, job.missing_len, std::nullopt);
    std::optional<ScanFailure> check_failure;
    for (;;) {
      if (auto failure = candidates.flush()) return fail(*failure);  // before a read that may wait
      auto block = source->next();
      if (!block) return fail({"Error reading source_file " + source_name, std::move(block.error())});
      if (block->enter.empty()) return true;
      if (progress) progress->update(block->base + block->enter.size());
      const auto slid = slider.slide(*block, crc, [&](std::size_t i, std::uint64_t offset) {
        if (auto failure = candidates.check_candidate(offset, source->window_at(i), block->enter[i])) {
          check_failure = std::move(failure);
          return false;
        }
        return true;
      });
      if (!slid) return fail(*check_failure);
      crc = *slid;

      const std::uint64_t position = block->base + block->enter.size();
      common::Expected<std::optional<std::uint64_t>, common::IoError> jump = std::optional<std::uint64_t>();
      if (holes) jump = holes->jump_from(position, crc);
      if (!jump) return fail({"Error reading source_file " + source_name, std::move(jump.error())});
      const auto to = *jump;
      if (to && source->cross_hole(*to)) {
        // The windows inside the hole: the one slid to is all zeros, and so
        // is each after it up to the one that ends where the hole does.
        if (crc == job.needed_crc) {
          for (std::uint64_t offset = position + 1 - job.missing_len; offset <= *to - job.missing_len; ++offset) {
            const WindowBytes window{{}, &job.source.file, offset, job.missing_len};
            if (auto failure = candidates.check_candidate(offset, window, 0)) return fail(*failure);
          }
        }
        if (progress) progress->update(*to);
      }
    }
  } catch (const std::bad_alloc&) {
    // Memory the scan needs as it goes (a window's buffers, a candidate's
    // block, a burst of lines): a failure like any other, the lines found
    // so far kept.
    return fail(scan_out_of_memory(job.source));
  }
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
