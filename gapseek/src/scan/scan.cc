// The scan's checking side, for one target or many. The lengths are slid
// (slides.h) over the whole source on this thread, or over one part of it
// on each of several threads.

#include "gapseek/src/scan/scan.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <queue>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/check.h"
#include "common/keyed_hash.h"
#include "common/progress.h"
#include "common/read_file.h"
#include "common/text.h"
#include "gapseek/src/scan/candidates.h"
#include "gapseek/src/scan/slides.h"
#include "gapseek/src/scan/scan_failure.h"
#include "gapseek/src/scan/partition.h"
#include "gapseek/src/scan/seen_windows.h"
#include "gapseek/src/scan/crew.h"

namespace gapseek {
namespace {

// A target's side of the scan.
struct TargetState {
  std::unique_ptr<Candidates> candidates;  // made at its first match: most targets never have one
  bool stopped = false;                    // failed, its line written
};

// What one thread's part found over a slice, or a hole it crossed, handed
// to the checking thread.
struct SegmentFound {
  std::vector<std::pair<std::size_t, std::vector<Hit>>> hits;  // (length, its matches)
  std::uint64_t hole_from = 0, hole_to = 0;                    // a hole when hole_to is set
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
    const auto after = std::upper_bound(seen.begin(), seen.end(), std::pair{group, last},
                                        [](const std::pair<std::size_t, std::uint64_t>& key, const SeenRun& run) {
                                          return key < std::pair{run.group, run.first};
                                        });
    common::check(after != seen.begin() && (after - 1)->group == group && last - (after - 1)->first < (after - 1)->count,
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

using JobsChannel = SegmentChannel<SegmentFound, SegmentEnd>;

// A thread's part: its findings into its channel, in order.
class ChannelSink : public SlidesSink {
 public:
  ChannelSink(JobsChannel& channel, std::span<const LengthWants> groups, CoveredCount covered)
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
  bool crossed(std::uint64_t from, std::uint64_t to) override {
    SegmentFound found;
    found.hole_from = from;
    found.hole_to = to;
    return channel_.push(found);
  }
  // A thread's part has no lengths of its own to fail: it reads a seekable
  // source, and fails as a whole for want of memory.
  void length_failed(std::size_t, const ScanFailure&) override {}

 private:
  // What was seen of the windows of hit, which is group's, into runs.
  void record(const Slides& scan, std::size_t group, const Hit& hit, std::vector<SegmentFound::SeenRun>& runs) {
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

  JobsChannel& channel_;
  std::span<const LengthWants> groups_;
  std::vector<SeenWindows> seen_;  // for each length
  CoveredCount covered_;
};

// The scan's checking side: every target's state and lines. On one thread
// it is its own Slides's sink; with threads, it checks what each
// thread's part found, part after part, exactly as one thread would.
class TargetsScan : public SlidesSink {
 public:
  TargetsScan(const SourceFile& source, std::span<const ScanTarget> targets, std::ostream& out,
           std::ostream& err, const ScanTuning& tuning, std::span<CandidateCounts> counts)
      : source_(source),
        targets_(targets),
        err_(err),
        tuning_(tuning),
        counts_(counts),
        states_(targets.size()),
        length_(common::seekable_length(source.file)) {
    // Its data listed before any thread starts: threads count theirs by it.
    if (tuning.progress_fd) progress_.emplace(*tuning.progress_fd, length_, &source_.file);
    output_.emplace(out, progress_ ? &*progress_ : nullptr);
  }

  // Whether each target was scanned to the end.
  std::vector<bool> run() {
    make_groups();
    fail_too_short();
    if (groups_.empty()) return finish();
    if (tuning_.threads > 1 && length_ && *length_ >= groups_.back().len) {
      const auto starts = segment_starts(source_.file, groups_.back().len, *length_, tuning_);
      if (starts.size() > 1 && scan_on_segments(starts)) return finish();
    }
    Slides scan(source_, groups_, SourceRange{0}, false, tuning_, *this);
    if (auto failure = scan.start()) {
      stop_all(*failure);
      return finish();
    }
    ended(scan.run());
    return finish();
  }

 private:
  void make_groups() {
    std::vector<std::uint32_t> order(targets_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return targets_[a].target.missing_len < targets_[b].target.missing_len;
    });
    for (const std::uint32_t i : order) {
      const Target& t = targets_[i].target;
      if (groups_.empty() || groups_.back().len != t.missing_len) {
        groups_.emplace_back();
        groups_.back().len = t.missing_len;
      }
      groups_.back().wants.emplace_back(t.needed_crc, i);
    }
    for (LengthWants& g : groups_) std::sort(g.wants.begin(), g.wants.end());
  }

  // A regular file shorter than a window ends that window's targets before
  // any byte is read, as a single run ends; the rest scan on without them.
  void fail_too_short() {
    const auto regular = common::regular_file_length(source_.file);
    if (!regular) return;
    while (!groups_.empty() && groups_.back().len > *regular) {
      fail_group(groups_.size() - 1, initial_failure(common::unexpected_eof()));
      groups_.pop_back();
    }
  }

  void fail_group(std::size_t group, const ScanFailure& failure) {
    std::vector<std::uint32_t> indexes;
    for (const auto& [crc, index] : groups_[group].wants) indexes.push_back(index);
    std::sort(indexes.begin(), indexes.end());
    for (const std::uint32_t index : indexes) stop(index, failure);
  }

  ScanFailure initial_failure(common::IoError io) const { return initial_block_failure(source_, std::move(io)); }

  // The scan on one thread, this its sink.
  bool before_read() override {
    if (auto failure = output_->flush()) {
      stop_all(*failure);
      return false;
    }
    return running_ != 0;
  }
  void reached(std::uint64_t position) override {
    if (progress_) progress_->update(position);
  }
  void started(const Slides&) override {}
  bool matched(const Slides& scan) override {
    return check_hits(scan.slid(),
                      [&](std::uint64_t last, std::uint64_t len) { return scan.window(last, len); });
  }
  bool crossed(std::uint64_t from, std::uint64_t to) override {
    check_zeros(from, to);
    return running_ != 0;
  }
  void length_failed(std::size_t group, const ScanFailure& failure) override { fail_group(group, failure); }

  // How a scan, or the last part that ran, ended.
  void ended(const SlidesEnd& end) {
    switch (end.kind) {
      case SlidesEnd::Complete:
      case SlidesEnd::SourceEnded: return stop_all_unstarted(common::unexpected_eof(), end.started);
      case SlidesEnd::Stopped: return;
      case SlidesEnd::ReadFailed: return stop_all_on_read(*end.read_error, end.started);
      case SlidesEnd::Failed: return stop_all(*end.failure);
    }
  }

  // The scan on threads, one a part of the source from each of starts
  // (the first from the source's start). False, before anything is
  // written, when not even two threads could start: the caller scans on
  // one.
  bool scan_on_segments(const std::vector<std::uint64_t>& starts) {
    SegmentCrew<JobsChannel> crew(starts.size());
    const common::DataRanges* data = progress_ ? progress_->data() : nullptr;
    const unsigned started =
        crew.start([&](std::size_t s, JobsChannel& channel, Covered& covered) {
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
      return scan_on_segments(segment_starts(source_.file, groups_.back().len, *length_, fewer));
    }
    try {
      check_segments(crew);
    } catch (const std::bad_alloc&) {
      crew.stop();
      stop_all(scan_out_of_memory(source_));
    }
    crew.stop();
    return true;
  }

  // One thread's part. Running out of memory ends it with that failure, in
  // its turn, as a read error would.
  void scan_segment(SourceRange range, JobsChannel& channel, CoveredCount covered) {
    SegmentEnd end;
    try {
      ChannelSink sink(channel, groups_, covered);
      Slides scan(source_, groups_, range, true, tuning_, sink);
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

  void check_segments(SegmentCrew<JobsChannel>& crew) {
    std::optional<ScanFailure> out_failure;
    // Lines go out before the wait for a thread.
    const auto flush = [&] {
      if (!out_failure) out_failure = output_->flush();
    };
    const auto show_progress = [&] {
      if (progress_) progress_->update(crew.scanned(), crew.scanned_data());
    };
    // The windows before a part are read by its thread first and by the
    // thread before last: read differently, each thread scanned on from
    // bytes of its own, and windows across the join went unchecked.
    std::optional<common::KeyedDigest> last_window;
    for (JobsChannel& channel : crew.channels()) {
      if (last_window) {
        const auto first_window = channel.first_window(flush, show_progress);
        if (out_failure) return stop_all(*out_failure);
        if (first_window && *first_window != *last_window) {
          return stop_all(read_failure(source_, source_changed()));
        }
      }
      while (auto found = channel.pop(flush, show_progress)) {
        if (out_failure) return stop_all(*out_failure);
        show_progress();
        if (found->hole_to != 0) {
          check_zeros(found->hole_from, found->hole_to);
        } else {
          std::vector<Slides::Slid> slid;
          for (const auto& [group, hits] : found->hits) slid.push_back({group, &hits});
          check_hits(slid, [&](std::uint64_t last, std::uint64_t len) {
            return WindowBytes{{}, true, last + 1 - len, len, found->seen_of(group_of_len(len), last)};
          });
        }
        if (running_ == 0) return;
      }
      if (out_failure) return stop_all(*out_failure);
      const SegmentEnd end = channel.end();
      if (end.end.kind != SlidesEnd::Complete || !end.last_window) return ended(end.end);
      last_window = end.last_window;
    }
  }

  // The matches of the lengths slid, in the order of their last byte, ties
  // in the order given: the runs of every length swept together, a position at
  // a time. window_of(last, len): the bytes of a window. False when no
  // target scans on.
  template <class WindowOf>
  bool check_hits(std::span<const Slides::Slid> slid, WindowOf&& window_of) {
    if (slid.size() == 1) return check_length_hits(slid.front(), window_of);
    // (next position, slid index, hit): the earliest first.
    using Next = std::tuple<std::uint64_t, std::uint32_t, std::size_t>;
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    for (std::uint32_t si = 0; si < slid.size(); ++si) next.emplace(slid[si].hits->front().first, si, 0);
    while (!next.empty()) {
      const std::uint64_t last = std::get<0>(next.top());
      matched_.clear();
      while (!next.empty() && std::get<0>(next.top()) == last) {
        const auto [at, si, h] = next.top();
        next.pop();
        const auto& hits = *slid[si].hits;
        add_targets(groups_[slid[si].group], hits[h]);
        if (last + 1 < hits[h].first + hits[h].count) {
          next.emplace(last + 1, si, h);
        } else if (h + 1 < hits.size()) {
          next.emplace(hits[h + 1].first, si, h + 1);
        }
      }
      std::sort(matched_.begin(), matched_.end());
      for (const auto& [index, entering] : matched_) {
        const std::uint64_t len = targets_[index].target.missing_len;
        check(index, last + 1 - len, window_of(last, len), entering);
      }
      if (running_ == 0) return false;
    }
    return true;
  }

  // The matches of one length alone, in order already: each position's
  // targets straight from its wants, with no merge (a single run's case,
  // and a dense run of matches).
  template <class WindowOf>
  bool check_length_hits(const Slides::Slid& slid, WindowOf& window_of) {
    const LengthWants& group = groups_[slid.group];
    const std::uint64_t len = group.len;
    for (const Hit& hit : *slid.hits) {
      const auto wanting = std::equal_range(
          group.wants.begin(), group.wants.end(), std::pair{hit.crc, std::uint32_t{0}},
          [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::uint64_t last = hit.first; last < hit.first + hit.count; ++last) {
        for (auto it = wanting.first; it != wanting.second; ++it) {
          if (!states_[it->second].stopped) check(it->second, last + 1 - len, window_of(last, len), hit.entering);
        }
        if (running_ == 0) return false;
      }
    }
    return true;
  }

  void add_targets(const LengthWants& group, const Hit& hit) {
    const auto& wants = group.wants;
    auto it = std::lower_bound(wants.begin(), wants.end(), std::pair{hit.crc, std::uint32_t{0}});
    for (; it != wants.end() && it->first == hit.crc; ++it) {
      if (!states_[it->second].stopped) matched_.emplace_back(it->second, hit.entering);
    }
  }

  void check(std::uint32_t index, std::uint64_t offset, const WindowBytes& window, std::uint8_t entering) {
    TargetState& state = states_[index];
    if (state.stopped) return;
    if (!state.candidates) {
      state.candidates = std::make_unique<Candidates>(source_, targets_[index].target, *output_,
                                                      targets_[index].prefix,
                                                      counts_.empty() ? nullptr : &counts_[index]);
    }
    if (auto failure = state.candidates->check_candidate(offset, window, entering)) {
      // Standard output is every target's: all stop with it.
      if (auto out_failure = output_->flush()) return stop_all(*out_failure);
      stop(index, *failure);
    }
  }

  // The windows whose last byte lies in [from, to), all zeros, a hole's:
  // checked for each target that wants a window of zeros, in the order given.
  // A length whose first window ends past from has none there.
  void check_zeros(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint32_t> zero_targets;
    for (const LengthWants& g : groups_) {
      if (g.len > from) continue;
      const crc32::Crc zeros_crc = crc32::extend_by_zeros(crc32::Crc{0}, g.len);
      for (const auto& [crc, index] : g.wants) {
        if (crc == zeros_crc && !states_[index].stopped) zero_targets.push_back(index);
      }
    }
    std::sort(zero_targets.begin(), zero_targets.end());
    for (std::uint64_t last = from; !zero_targets.empty() && last < to; ++last) {
      const std::size_t running = running_;
      for (const std::uint32_t index : zero_targets) {
        const std::uint64_t len = targets_[index].target.missing_len;
        check(index, last + 1 - len, WindowBytes{{}, true, last + 1 - len, len, seen_constant(0)}, 0);
      }
      if (running_ != running) {
        std::erase_if(zero_targets, [&](std::uint32_t index) { return states_[index].stopped; });
      }
    }
  }

  void stop(std::uint32_t index, const ScanFailure& failure) {
    TargetState& state = states_[index];
    if (state.stopped) return;
    state.stopped = true;
    --running_;
    if (state.candidates) {
      state.candidates->report(failure, err_);
    } else {
      (void)output_->flush();
      if (progress_) progress_->erase();
      report_scan_failure(failure, err_, targets_[index].prefix);
    }
  }

  // Every target still scanning, in the order given.
  void stop_all(const ScanFailure& failure) {
    for (std::uint32_t i = 0; i < states_.size(); ++i) stop(i, failure);
  }

  // started: for each length, whether its first window was read.
  void stop_all_on_read(const common::IoError& io, const std::vector<bool>& started) {
    for (std::uint32_t i = 0; i < states_.size(); ++i) {
      if (states_[i].stopped) continue;
      stop(i, started[group_of(i)] ? read_failure(source_, io) : initial_failure(io));
    }
  }

  // The targets whose first window the source did not hold, failed as a
  // single run fails them.
  void stop_all_unstarted(const common::IoError& io, const std::vector<bool>& started) {
    for (std::uint32_t i = 0; i < states_.size(); ++i) {
      if (!states_[i].stopped && !started[group_of(i)]) stop(i, initial_failure(io));
    }
  }

  // The index of a running target's length.
  std::size_t group_of(std::uint32_t index) const { return group_of_len(targets_[index].target.missing_len); }
  std::size_t group_of_len(std::uint64_t len) const {
    return static_cast<std::size_t>(
        std::lower_bound(groups_.begin(), groups_.end(), len,
                         [](const LengthWants& g, std::uint64_t l) { return g.len < l; }) -
        groups_.begin());
  }

  std::vector<bool> finish() {
    // The last lines, after the last wait: standard output that fails them
    // fails every target still scanning, as it would have at a wait.
    if (auto failure = output_->flush()) stop_all(*failure);
    if (progress_) progress_->erase();
    std::vector<bool> ended(states_.size());
    for (std::size_t i = 0; i < states_.size(); ++i) ended[i] = !states_[i].stopped;
    return ended;
  }

  const SourceFile& source_;
  std::span<const ScanTarget> targets_;
  std::ostream& err_;
  const ScanTuning& tuning_;
  std::span<CandidateCounts> counts_;
  std::vector<TargetState> states_;
  std::size_t running_ = states_.size();
  std::optional<std::uint64_t> length_;
  std::optional<common::Progress> progress_;
  std::optional<FoundOutput> output_;
  std::vector<LengthWants> groups_;  // by length
  // The targets matched at one position, and its byte.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> matched_;
};

}  // namespace

std::vector<bool> scan(const SourceFile& source, std::span<const ScanTarget> targets, std::ostream& out,
                       std::ostream& err, const ScanTuning& tuning, std::span<CandidateCounts> counts) {
  try {
    TargetsScan scanning(source, targets, out, err, tuning, counts);
    return scanning.run();
  } catch (const std::bad_alloc&) {
    // What the scan takes before it can report a failure itself (its
    // groups, their sliders, the list of the source's data): every target
    // fails with it, before any line.
    const ScanFailure failure = scan_out_of_memory(source);
    for (const ScanTarget& t : targets) report_scan_failure(failure, err, t.prefix);
    return std::vector<bool>(targets.size(), false);
  }
}

bool scan_source(GapJob job, std::ostream& out, std::ostream& err, const ScanTuning& tuning) {
  const ScanTarget target{"", std::move(job.target)};
  const std::span<CandidateCounts> counts = tuning.counts ? std::span(tuning.counts, 1) : std::span<CandidateCounts>();
  return scan(job.source, std::span(&target, 1), out, err, tuning, counts).front();
}

}  // namespace gapseek
