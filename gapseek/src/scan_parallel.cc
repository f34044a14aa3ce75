// The scan of a seekable source on several threads. The source is cut into
// segments, one a thread; each thread slides the window over its segment
// (starting from the window that ends where the segment begins) and hands
// its matches, in order, to the calling thread, which checks them segment
// after segment exactly as one thread would: same lines, same order, same
// output file, and the first failure in source order ends the scan.

#include "gapseek/src/scan_parallel.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>

#include "common/keyed_hash.h"
#include "common/progress.h"
#include "common/source_reader.h"
#include "common/text.h"
#include "gapseek/src/candidates.h"
#include "gapseek/src/report.h"
#include "gapseek/src/scan_loop.h"
#include "gapseek/src/seen_windows.h"
#include "gapseek/src/segment_crew.h"
#include "gapseek/src/window_source.h"

namespace gapseek {
namespace {

// Data extents are listed up to this many; a source in more fragments is
// shared by length.
constexpr std::size_t EXTENTS_MAX = 1 << 16;

// A matching window found by a worker: its offset, its last byte, and what
// the worker saw of it, which the checking thread reads again.
struct FoundWindow {
  std::uint64_t offset;
  std::uint8_t entering;
  std::shared_ptr<const SeenBytes> seen;
};

// How a segment's scan ended.
struct SegmentEnd {
  enum Kind { Complete, SourceEnded, Failed };
  Kind kind = Complete;
  std::optional<ScanFailure> failure;  // Failed only
  // Complete, with a segment after it: the window it ended with, as read
  // (WindowSource::window_digest), which the next segment starts from.
  std::optional<common::KeyedDigest> last_window = std::nullopt;
};

// A worker's matches go to the checking thread this many at a time.
constexpr std::size_t BATCH_LEN = 1 << 16;

using FoundChannel = SegmentChannel<std::vector<FoundWindow>, SegmentEnd>;
using Crew = SegmentCrew<FoundChannel>;

// A worker's findings: its matches in batches into its channel.
class ChannelSink : public ScanSink {
 public:
  ChannelSink(FoundChannel& channel, bool first, CoveredCount covered)
      : channel_(channel), first_(first), covered_(covered) {}

  bool before_read() override { return !channel_.cancelled(); }
  void started(const WindowSource& source) override {
    if (!first_) channel_.started(source.window_digest());
  }
  void reached(std::uint64_t position) override { covered_.reached(position); }
  bool matched(std::uint64_t offset, const WindowBytes& window, std::uint8_t entering) override {
    batch_.push_back({offset, entering, seen_.record(offset, window, entering)});
    return batch_.size() != BATCH_LEN || channel_.push(batch_);
  }
  // What a block found goes on at once, so lines keep coming.
  bool block_done() override { return batch_.empty() || channel_.push(batch_); }

 private:
  FoundChannel& channel_;
  bool first_;
  CoveredCount covered_;
  std::vector<FoundWindow> batch_;
  SeenWindows seen_;
};

// How a segment whose loop ended or failed ends: after its last matches.
SegmentEnd segment_end(const LoopEnd& end, SourceRange range, const WindowSource& source) {
  if (end.kind == LoopEnd::Failed) return {SegmentEnd::Failed, end.failure};
  if (range.end && end.position < *range.end) return {SegmentEnd::SourceEnded, {}};
  return {SegmentEnd::Complete, {}, range.end ? std::optional(source.window_digest()) : std::nullopt};
}

void scan_segment_or_throw(const GapJob& job, SourceRange range, bool first, const ScanTuning& tuning,
                           FoundChannel& channel, CoveredCount covered) {
  const std::string source_name = common::quoted(job.source.path);
  const std::uint64_t window_len = job.target.missing_len;
  common::SourceReader reader(job.source.file);
  const auto source = ranged_source(reader, window_len, range, tuning);
  HoleCrossing holes(reader, window_len, range.end);
  ChannelSink sink(channel, first, covered);
  const ScanLoop loop{window_len, job.target.needed_crc, first, source_name};
  const LoopEnd end = run_scan_loop(loop, *source, &holes, tuning, sink);
  if (end.kind == LoopEnd::Stopped || !sink.block_done()) return;
  channel.finish(segment_end(end, range, *source));
}

// One worker: the windows whose last byte lies in range, and for the first
// segment also the first window of the source. Running out of memory ends
// its segment with that failure, in its turn, as a read error would.
void scan_segment(const GapJob& job, SourceRange range, bool first, const ScanTuning& tuning,
                  FoundChannel& channel, CoveredCount covered) {
  try {
    scan_segment_or_throw(job, range, first, tuning, channel, covered);
  } catch (const std::bad_alloc&) {
    channel.finish({SegmentEnd::Failed, scan_out_of_memory(job.source)});
  }
}

}  // namespace

unsigned segment_count(std::uint64_t source_len, std::uint64_t window_len, const ScanTuning& tuning) {
  if (tuning.threads <= 1 || source_len <= window_len) return 1;
  const std::uint64_t least = std::max<std::uint64_t>({tuning.min_segment_len, window_len, 1});
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>((source_len - window_len) / least, 1, tuning.threads));
}

std::optional<Extents> data_extents(const common::Fd& file, std::uint64_t from, std::uint64_t to,
                                    std::size_t max) {
  Extents extents;
  for (std::uint64_t at = from; at < to;) {
    const auto extent = common::next_extent(file, at, to);
    if (!extent) return std::nullopt;
    if (extent->data_begin == extent->data_end) break;
    if (extents.size() == max) return std::nullopt;
    extents.emplace_back(extent->data_begin, extent->data_end);
    at = extent->data_end;
  }
  return extents;
}

std::vector<std::uint64_t> split_by_data(const Extents& extents, std::uint64_t from, std::uint64_t to,
                                         unsigned segments) {
  std::uint64_t total = 0;
  for (const auto& [begin, end] : extents) total += end - begin;
  std::vector<std::uint64_t> starts{from};
  if (total == 0) {
    for (unsigned s = 1; s < segments; ++s) starts.push_back(from + (to - from) / segments * s);
    return starts;
  }
  // The k-th start is where the data before it first reaches k shares.
  std::uint64_t before = 0;  // data in the extents passed
  auto extent = extents.begin();
  for (unsigned k = 1; k < segments; ++k) {
    const std::uint64_t want = total / segments * k;
    while (before + (extent->second - extent->first) <= want) before += extent->second - extent++->first;
    starts.push_back(std::max(starts.back(), extent->first + (want - before)));
  }
  return starts;
}

std::vector<std::uint64_t> segment_starts(const common::Fd& source, std::uint64_t window_len,
                                          std::uint64_t source_len, const ScanTuning& tuning) {
  const std::uint64_t from = window_len;
  const auto extents = data_extents(source, from, source_len, EXTENTS_MAX);
  std::uint64_t data = source_len - from;
  if (extents) {
    data = 0;
    for (const auto& [begin, end] : *extents) data += end - begin;
  }
  const unsigned segments = segment_count(data + from, from, tuning);
  if (segments <= 1) return {from};
  return split_by_data(extents.value_or(Extents{{from, source_len}}), from, source_len, segments);
}

namespace {

// The checking side: each segment's matches checked in turn, exactly as
// one thread would check them.
class SegmentChecker {
 public:
  SegmentChecker(const GapJob& job, Candidates& candidates, std::function<void()> show_progress)
      : job_(job), candidates_(candidates), show_progress_(std::move(show_progress)) {}

  // The segment's matches, in order; then whether the scan goes on to the
  // next segment, or the failure that ends it.
  common::Expected<bool, ScanFailure> check(FoundChannel& channel) {
    // Lines go out before the wait for a worker.
    const auto flush = [&] { flushed_ = candidates_.flush(); };
    // The window before a segment is read by its thread first and by the
    // thread before last: read differently, each thread scanned on from
    // bytes of its own, and windows across the join went unchecked.
    if (last_window_) {
      const auto first_window = channel.first_window(flush, show_progress_);
      if (flushed_) return *flushed_;
      if (first_window && *first_window != *last_window_) {
        return ScanFailure{"Error reading source_file " + common::quoted(job_.source.path), source_changed()};
      }
    }
    while (auto batch = channel.pop(flush, show_progress_)) {
      if (flushed_) return *flushed_;
      show_progress_();
      for (const FoundWindow& found : *batch) {
        const WindowBytes window{{}, true, found.offset, job_.target.missing_len, found.seen};
        if (auto failure = candidates_.check_candidate(found.offset, window, found.entering)) return *failure;
      }
    }
    if (flushed_) return *flushed_;
    SegmentEnd end = channel.end();
    if (end.kind == SegmentEnd::Failed) return *end.failure;
    last_window_ = end.last_window;
    return end.kind != SegmentEnd::SourceEnded;
  }

 private:
  const GapJob& job_;
  Candidates& candidates_;
  std::function<void()> show_progress_;
  std::optional<ScanFailure> flushed_;
  std::optional<common::KeyedDigest> last_window_;  // of the segment before, as its thread read it
};

bool check_segments(const GapJob& job, Crew& crew, std::ostream& out, std::ostream& err,
                    const ScanTuning& tuning, common::Progress* progress) {
  // The first window, which the first thread reads before its segment,
  // counts as covered.
  const std::uint64_t first_len = job.target.missing_len;
  const common::DataRanges* data = progress ? progress->data() : nullptr;
  const std::uint64_t first_data = data ? common::data_in(*data, 0, first_len) : 0;
  const auto show_progress = [&] {
    if (progress) progress->update(crew.scanned() + first_len, crew.scanned_data() + first_data);
  };
  Candidates candidates(job.source, job.target, out, progress, tuning.counts);
  const auto fail = [&](const ScanFailure& failure) {
    crew.stop();
    candidates.report(failure, err);
    return false;
  };
  try {
    SegmentChecker checker(job, candidates, show_progress);
    for (auto& channel : crew.channels()) {
      const auto go_on = checker.check(channel);
      if (!go_on) return fail(go_on.error());
      if (!*go_on) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(scan_out_of_memory(job.source));
  }
  crew.stop();
  if (auto failure = candidates.flush()) return fail(*failure);
  return true;
}

// scan_in_parallel, on a progress line made once however many times the
// crew starts over.
std::optional<bool> scan_on_crew(const GapJob& job, std::uint64_t source_len,
                                 const std::vector<std::uint64_t>& starts, std::ostream& out,
                                 std::ostream& err, const ScanTuning& tuning, common::Progress* progress) {
  // Segments are ranges of the positions where bytes enter the window, from
  // missing_len to the end; the last one runs on to wherever the source
  // ends, as one thread would.
  const common::DataRanges* data = progress ? progress->data() : nullptr;
  Crew crew(starts.size());
  const unsigned started = crew.start([&](std::size_t s, FoundChannel& channel, Covered& covered) {
    const SourceRange range{starts[s], s + 1 == starts.size() ? std::nullopt : std::optional(starts[s + 1])};
    scan_segment(job, range, s == 0, tuning, channel, CoveredCount(covered, data, range.begin));
  });
  if (started < starts.size()) {
    // Not every thread could start: start over with as many as did, or
    // scan on this thread alone. The data shares of fewer segments: from
    // the first segments' starts the split would differ, so it is made anew.
    crew.stop();
    if (started < 2) return std::nullopt;
    ScanTuning fewer = tuning;
    fewer.threads = started;
    return scan_on_crew(job, source_len,
                        segment_starts(job.source.file, job.target.missing_len, source_len, fewer), out, err,
                        tuning, progress);
  }
  return check_segments(job, crew, out, err, tuning, progress);
}

}  // namespace

std::optional<bool> scan_in_parallel(const GapJob& job, std::uint64_t source_len,
                                     const std::vector<std::uint64_t>& starts, std::ostream& out,
                                     std::ostream& err, const ScanTuning& tuning) {
  // Made before the threads start, which count their data by its listing.
  std::optional<common::Progress> progress;
  if (tuning.progress_fd) progress.emplace(*tuning.progress_fd, source_len, &job.source.file);
  return scan_on_crew(job, source_len, starts, out, err, tuning, progress ? &*progress : nullptr);
}

}  // namespace gapseek
