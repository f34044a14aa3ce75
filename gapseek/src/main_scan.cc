// The source scan: the window slid over the whole source, block by block.

#include <unistd.h>

#include <algorithm>

#include "crc32/slide.h"
#include "main.h"
#include "main_sources.h"
#include "text.h"

namespace gapseek {

ScanFailure scan_out_of_memory(const SourceFile& source) {
  return {"Error reading source_file " + common::quoted(source.path), common::out_of_memory()};
}

bool scan_source(GapJob job, std::ostream& out, std::ostream& err, const ScanTuning& tuning) {
  const auto length = common::seekable_length(job.source.file);
  if (tuning.threads > 1 && length && *length >= job.missing_len) {
    const unsigned segments = segment_count(*length, job.missing_len, tuning);
    if (segments > 1) {
      // Nothing: not even a second thread could start, so this one scans.
      if (const auto done = scan_in_parallel(job, *length, segments, out, err, tuning)) return *done;
    }
  }
  const std::string source_name = common::quoted(job.source.path);
  std::optional<common::Progress> progress;
  if (tuning.progress) progress.emplace(STDERR_FILENO, length);
  Candidates candidates(job, out, progress ? &*progress : nullptr);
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
    if (crc == crc32::Crc{job.needed_crc}) {
      if (auto failure = candidates.check_candidate(0, source->first_window(), 0)) return fail(*failure);
    }

    crc32::WindowSlider slider(job.missing_len, crc32::Crc{job.needed_crc}, tuning.kernel);
    std::vector<std::uint32_t> matches;
    for (;;) {
      if (auto failure = candidates.flush()) return fail(*failure);  // before a read that may wait
      auto block = source->next();
      if (!block) return fail({"Error reading source_file " + source_name, std::move(block.error())});
      if (block->enter.empty()) return true;
      if (progress) progress->update(block->base + block->enter.size());
      // A slice at a time, so that a block where every window matches needs
      // no more than a slice's worth of match positions.
      for (std::size_t at = 0; at < block->enter.size(); at += tuning.block_len) {
        const std::size_t len = std::min(tuning.block_len, block->enter.size() - at);
        matches.clear();
        crc = slider.slide(block->enter.subspan(at, len), block->leave.subspan(at, len), crc, matches);
        for (const std::uint32_t m : matches) {
          const std::size_t i = at + m;
          const std::uint64_t offset = block->base + i + 1 - job.missing_len;
          if (auto failure = candidates.check_candidate(offset, source->window_at(i), block->enter[i])) {
            return fail(*failure);
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Memory the scan needs as it goes (a window's buffers, a candidate's
    // block, a burst of lines): a failure like any other, the lines found
    // so far kept.
    return fail(scan_out_of_memory(job.source));
  }
}

}  // namespace gapseek
