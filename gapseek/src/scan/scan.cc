// The scan, for one target or many: the lengths slid (slides.h) over the
// whole source on this thread, or over one part of it on each of several
// threads, and what they find checked for every target (targets.h).

#include "gapseek/src/scan/scan.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/check.h"
#include "common/keyed_hash.h"
#include "common/progress.h"
#include "common/read_file.h"
#include "common/text.h"
#include "gapseek/src/scan/crew.h"
#include "gapseek/src/scan/partition.h"
#include "gapseek/src/scan/scan_failure.h"
#include "gapseek/src/scan/seen_windows.h"
#include "gapseek/src/scan/slides.h"
#include "gapseek/src/scan/targets.h"

namespace gapseek {
namespace {

// Bytes [first, last] of the source a thread's part skipped, which could
// not be read; to_part_end: up to its end, and maybe on in the next part.
struct Skipped {
  std::uint64_t first, last;
  bool to_part_end;
};

// What one thread's part found over a slice, a hole it crossed, or bytes it
// skipped, handed to the checking thread.
struct SegmentFound {
  std::vector<std::pair<std::size_t, std::vector<Hit>>> hits;  // (length, its matches)
  std::uint64_t hole_from = 0, hole_to = 0;                    // a hole when hole_to is set
  std::uint64_t hole_origin = 0;                               // where the hole's windows start
  std::optional<Skipped> skipped;
  // What the thread saw of the windows of hits, which the checking thread
  // reads again: windows of one length whose last bytes are consecutive,
  // from first, sharing one record; by length, then by first.
  struct SeenRun {
    std::size_t group;
    std::uint64_t first, count;
    std::shared_ptr<const SeenBytes> seen;
  };
  std::vector<SeenRun> seen;

  // The record of the window of group whose last byte is last.
  [[nodiscard]] std::shared_ptr<const SeenBytes> seen_of(std::size_t group, std::uint64_t last) const {
    const auto after =
        std::upper_bound(seen.begin(), seen.end(), std::pair{group, last},
                         [](const std::pair<std::size_t, std::uint64_t>& key, const SeenRun& run) {
                           return key < std::pair{run.group, run.first};
                         });
    common::check(after != seen.begin() && (after - 1)->group == group &&
                      last - (after - 1)->first < (after - 1)->count,
                  "every window found has a record of what was seen of it");
    return (after - 1)->seen;
  }
};

// How one thread's part ended: and when it ran to its end with a part
// after it, the windows it ended with, as it read them, which the next part
// starts from.
struct SegmentEnd {
  SlidesEnd end;
  std::optional<common::KeyedDigest> last_window;
};

using PartChannel = SegmentChannel<SegmentFound, SegmentEnd>;

// A thread's part: its findings into its channel, in order.
class ChannelSink : public SlidesSink {
 public:
  ChannelSink(PartChannel& channel, std::span<const LengthWants> groups, CoveredCount covered)
      : channel_(channel), groups_(groups), seen_(groups.size()), covered_(covered) {}

  bool before_read() override { return !channel_.cancelled(); }
  void reached(std::uint64_t position) override { covered_.reached(position); }
  void started(const Slides& scan) override { channel_.started(scan.window_digest()); }
  bool matched(const Slides& scan) override {
    SegmentFound found;
    for (const Slides::Slid& slid : scan.slid()) {
      found.hits.emplace_back(slid.group, *slid.hits);
      for (const Hit& hit : *slid.hits) record(scan, slid.group, hit, found.seen);
    }
    return channel_.push(found);
  }
  bool crossed(std::uint64_t from, std::uint64_t to, std::uint64_t origin) override {
    SegmentFound found;
    found.hole_from = from;
    found.hole_to = to;
    found.hole_origin = origin;
    return channel_.push(found);
  }
  bool skipped(std::uint64_t first, std::uint64_t last, bool to_part_end) override {
    SegmentFound found;
    found.skipped = Skipped{first, last, to_part_end};
    return channel_.push(found);
  }
  // A thread's part has no lengths of its own to fail: it reads a seekable
  // source, and fails as a whole for want of memory.
  void length_failed(std::size_t, const ScanFailure&) override {}

 private:
  // What was seen of the windows of hit, which is group's, into runs.
  void record(const Slides& scan, std::size_t group, const Hit& hit,
              std::vector<SegmentFound::SeenRun>& runs) {
    const std::uint64_t len = groups_[group].len;
    SeenWindows& seen = seen_[group];
    for (std::uint64_t k = 0; k < hit.count; ++k) {
      const std::uint64_t last = hit.first + k;
      const WindowBytes window = scan.window(last, len);
      auto record = seen.record(last + 1 - len, window, hit.entering);
      if (!runs.empty() && runs.back().group == group && runs.back().seen == record &&
          runs.back().first + runs.back().count == last) {
        ++runs.back().count;
      } else {
        runs.push_back({group, last, 1, record});
      }
      // The rest of the hit shares it: the same byte repeated, or windows
      // still in the source of the bytes just slid, which one record covers.
      if (window.in_source || (record && record->constant == hit.entering)) {
        runs.back().count += hit.count - 1 - k;
        seen.shared_until(hit.first + hit.count - len);
        return;
      }
    }
  }

  PartChannel& channel_;
  std::span<const LengthWants> groups_;
  std::vector<SeenWindows> seen_;  // for each length
  CoveredCount covered_;
};

// The scan's driver: the slides over the whole source on this thread, this
// their sink, or over one part of it on each of several threads, whose
// findings it checks part after part, exactly as one thread would.
class SourceScan : public SlidesSink {
 public:
  SourceScan(const SourceFile& source, Targets& targets, const ScanTuning& tuning)
      : source_(source), targets_(targets), tuning_(tuning) {}

  void run() {
    const std::vector<LengthWants>& groups = targets_.groups();
    if (groups.empty()) return;
    const auto& length = targets_.length();
    if (tuning_.threads > 1 && length && *length >= groups.back().len) {
      const auto starts = segment_starts(source_.file, groups.back().len, *length, tuning_);
      if (starts.size() > 1 && scan_on_segments(starts)) return;
    }
    Slides scan(source_, groups, SourceRange{0}, false, tuning_, *this);
    if (auto failure = scan.start()) return targets_.stop_all(*failure);
    targets_.ended(scan.run());
  }

 private:
  // The scan on one thread, this its sink.
  bool before_read() override {
    if (auto failure = targets_.flush()) {
      targets_.stop_all(*failure);
      return false;
    }
    return targets_.running();
  }
  void reached(std::uint64_t position) override {
    if (auto* progress = targets_.progress()) progress->update(position);
  }
  void started(const Slides&) override {}
  bool matched(const Slides& scan) override {
    return targets_.check_hits(scan.slid(),
                               [&](std::uint64_t last, std::uint64_t len) { return scan.window(last, len); });
  }
  bool crossed(std::uint64_t from, std::uint64_t to, std::uint64_t origin) override {
    targets_.check_zeros(from, to, origin);
    return targets_.running();
  }
  bool skipped(std::uint64_t first, std::uint64_t last, bool) override {
    return targets_.skipped(first, last);
  }
  void length_failed(std::size_t group, const ScanFailure& failure) override {
    targets_.fail_group(group, failure);
  }

  // The scan on threads, one a part of the source from each of starts
  // (the first from the source's start). False, before anything is
  // written, when not even two threads could start: the caller scans on
  // one.
  bool scan_on_segments(const std::vector<std::uint64_t>& starts) {
    SegmentCrew<PartChannel> crew(starts.size());
    const common::DataRanges* data = targets_.progress() ? targets_.progress()->data() : nullptr;
    const unsigned started = crew.start([&](std::size_t s, PartChannel& channel, Covered& covered) {
      const SourceRange range{s == 0 ? 0 : starts[s],
                              s + 1 == starts.size() ? std::nullopt : std::optional(starts[s + 1])};
      scan_segment(range, channel, CoveredCount(covered, data, range.begin));
    });
    if (started < starts.size()) {
      // The data shares of fewer parts: from the first parts' starts the
      // split would differ, so it is made anew.
      crew.stop();
      if (started < 2) return false;
      ScanTuning fewer = tuning_;
      fewer.threads = started;
      return scan_on_segments(
          segment_starts(source_.file, targets_.groups().back().len, *targets_.length(), fewer));
    }
    try {
      check_segments(crew);
    } catch (const std::bad_alloc&) {
      crew.stop();
      targets_.stop_all(scan_out_of_memory(source_));
    }
    crew.stop();
    return true;
  }

  // One thread's part. Running out of memory ends it with that failure, in
  // its turn, as a read error would.
  void scan_segment(SourceRange range, PartChannel& channel, CoveredCount covered) {
    SegmentEnd end;
    try {
      ChannelSink sink(channel, targets_.groups(), covered);
      Slides scan(source_, targets_.groups(), range, true, tuning_, sink);
      if (auto failure = scan.start()) {
        end.end.kind = SlidesEnd::Failed;
        end.end.failure = std::move(failure);
      } else {
        end.end = scan.run();
        if (end.end.kind == SlidesEnd::Stopped) return;
        if (end.end.kind == SlidesEnd::Complete && range.end) end.last_window = scan.window_digest();
      }
    } catch (const std::bad_alloc&) {
      end.end = {SlidesEnd::Failed, std::nullopt, scan_out_of_memory(source_), {}};
    }
    channel.finish(std::move(end));
  }

  void check_segments(SegmentCrew<PartChannel>& crew) {
    std::optional<ScanFailure> out_failure;
    // Lines go out before the wait for a thread.
    const auto flush = [&] {
      if (!out_failure) out_failure = targets_.flush();
    };
    const auto show_progress = [&] {
      if (auto* progress = targets_.progress()) progress->update(crew.scanned(), crew.scanned_data());
    };
    // The windows before a part are read by its thread first and by the
    // thread before last: read differently, each thread scanned on from
    // bytes of its own, and windows across the join went unchecked.
    std::optional<common::KeyedDigest> last_window;
    // Bytes skipped up to a part's end, said once the next part shows
    // whether the stretch goes on: one line for a stretch across a join.
    std::optional<Skipped> held;
    const auto say_held = [&] {
      if (!held) return true;
      const Skipped said = *std::exchange(held, std::nullopt);
      return targets_.skipped(said.first, said.last);
    };
    for (PartChannel& channel : crew.channels()) {
      if (last_window) {
        const auto first_window = channel.first_window(flush, show_progress);
        if (out_failure) return targets_.stop_all(*out_failure);
        if (first_window && *first_window != *last_window) {
          if (!say_held()) return;
          return targets_.stop_all(read_failure(source_, source_changed()));
        }
      }
      while (auto found = channel.pop(flush, show_progress)) {
        if (out_failure) return targets_.stop_all(*out_failure);
        show_progress();
        if (found->skipped) {
          const Skipped& skipped = *found->skipped;
          if (held && held->last + 1 == skipped.first) {
            held->last = skipped.last;
            held->to_part_end = skipped.to_part_end;
          } else {
            if (!say_held()) return;
            held = skipped;
          }
          if (!held->to_part_end && !say_held()) return;
          continue;
        }
        if (!say_held()) return;
        if (found->hole_to != 0) {
          targets_.check_zeros(found->hole_from, found->hole_to, found->hole_origin);
        } else {
          std::vector<Slides::Slid> slid;
          for (const auto& [group, hits] : found->hits) slid.push_back({group, &hits});
          targets_.check_hits(slid, [&](std::uint64_t last, std::uint64_t len) {
            return WindowBytes{
                {}, true, last + 1 - len, len, found->seen_of(targets_.group_of_len(len), last)};
          });
        }
        if (!targets_.running()) return;
      }
      if (out_failure) return targets_.stop_all(*out_failure);
      const SegmentEnd end = channel.end();
      if (end.end.kind != SlidesEnd::Complete || !end.last_window) {
        if (!say_held()) return;
        return targets_.ended(end.end);
      }
      last_window = end.last_window;
    }
  }

  const SourceFile& source_;
  Targets& targets_;
  const ScanTuning& tuning_;
};

}  // namespace

std::vector<bool> scan(const SourceFile& source, std::span<const ScanTarget> targets, std::ostream& out,
                       std::ostream& err, const ScanTuning& tuning, std::span<CandidateCounts> counts) {
  try {
    Targets checks(source, targets, out, err, tuning, counts);
    SourceScan(source, checks, tuning).run();
    return checks.finish();
  } catch (const std::bad_alloc&) {
    // What the scan takes before it can report a failure itself (its
    // groups, their sliders, the list of the source's data): every target
    // fails with it, before any line.
    const ScanFailure failure = scan_out_of_memory(source);
    for (const ScanTarget& t : targets) report_scan_failure(failure, err, t.prefix);
    return std::vector<bool>(targets.size(), false);
  }
}

bool scan_source(GapJob job, std::ostream& out, std::ostream& err, const ScanTuning& tuning,
                 CandidateCounts* counts) {
  const ScanTarget target{"", std::move(job.target)};
  const auto one = counts ? std::span(counts, 1) : std::span<CandidateCounts>();
  return scan(job.source, std::span(&target, 1), out, err, tuning, one).front();
}

}  // namespace gapseek
