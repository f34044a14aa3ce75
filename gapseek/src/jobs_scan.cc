// The scan for many targets: one read of the source into a ring mapped
// twice, so that every window length's bytes leaving, and every matching
// window, are one span of it; a window too long for the ring has its bytes
// leaving read a second time.

#include "gapseek/src/jobs_scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/mirror_ring.h"
#include "common/progress.h"
#include "common/source_reader.h"
#include "common/text.h"
#include "gapseek/src/block_slider.h"
#include "gapseek/src/candidates.h"
#include "gapseek/src/hole_crossing.h"
#include "gapseek/src/read_twice_check.h"
#include "gapseek/src/report.h"

namespace gapseek {
namespace {

// A window too long to keep in memory, in a seekable source, as a single
// run has it: the bytes leaving are read a second time, one window behind
// the bytes entering, and checked to be the bytes that entered
// (read_twice_check.h); a matching window is read again when it is
// checked.
class FarLeave {
 public:
  // Leaving bytes are asked for up to slice_len at a time; they are checked
  // in pieces of piece_len, as a single run checks them.
  FarLeave(const common::Fd& file, std::uint64_t len, std::size_t slice_len, std::size_t piece_len)
      : reader_(file), len_(len), buffer_(slice_len), check_(len, std::nullopt, len, piece_len) {}

  // Every byte that enters, from the source's first on.
  void entered(std::span<const std::uint8_t> bytes) { check_.entered(bytes); }
  // The last bytes have entered.
  void closed() { check_.close(); }
  // The bytes that leave as the n (at most a block) from position from
  // enter; last: the last to leave.
  [[nodiscard]] common::Expected<std::span<const std::uint8_t>, common::IoError> leaving(std::uint64_t from,
                                                                                         std::size_t n,
                                                                                         bool last) {
    const auto out = std::span(buffer_).first(n);
    if (auto error = reader_.read_exact_at(out, from - len_)) return std::move(*error);
    finished_ = last;
    if (auto error = check_.left(out, from - len_, last ? &reader_ : nullptr)) return std::move(*error);
    return std::span<const std::uint8_t>(out);
  }
  // The source ended at a block's end, where no short block said it would:
  // the piece the last bytes leaving end inside is read to its end and
  // compared, as after a short block.
  [[nodiscard]] std::optional<common::IoError> finish(std::uint64_t end) {
    if (finished_) return std::nullopt;
    finished_ = true;
    check_.close();
    return check_.left({}, end - len_, &reader_);
  }
  // The scan jumped to `to` over a hole that holds the window.
  void crossed(std::uint64_t to) { check_.restart_in_hole(to - len_, len_); }

 private:
  common::SourceReader reader_;
  std::uint64_t len_;
  std::vector<std::uint8_t> buffer_;
  ReadTwiceCheck check_;
  bool finished_ = false;  // the last bytes to leave have been checked
};

// Windows of one group that matched with one CRC-32, their last bytes
// consecutive: a run of one repeated byte matches at every position, and
// is kept as one.
struct Hit {
  std::uint64_t first;  // the first window's last byte
  std::uint64_t count;
  crc32::Crc crc;
};

// The targets of one missing length: one window slid for all of them.
struct LengthGroup {
  std::uint64_t len = 0;
  // (wanted CRC-32, target index), sorted: a match's targets are a run of
  // it, in line order.
  std::vector<std::pair<crc32::Crc, std::uint32_t>> wants;
  std::optional<BlockSlider> slider;            // made when the scan starts
  crc32::Crc crc{0};                            // of the window ending where the bytes read end, once started
  bool started = false;                         // the first window has been read
  crc32::Crc zeros_crc{0};                      // of len zero bytes
  std::unique_ptr<FarLeave> far;                // set: the window is not in the ring
  std::vector<Hit> hits;                        // the last block's matches, rising
  std::optional<common::IoError> read_failure;  // of its bytes leaving, in the last block
  bool out_of_memory = false;                   // in the last block
};

// A target's side of the scan.
struct TargetState {
  std::unique_ptr<Candidates> candidates;  // made at its first match: most targets never have one
  bool stopped = false;                    // failed, its line written
};

// Threads that slide the groups of a block side by side: each takes the
// next group no thread has taken, the calling thread too. The groups'
// states are their own, and the ring is only read while they slide.
class GroupWorkers {
 public:
  // Up to threads in all: as many as can be started.
  explicit GroupWorkers(unsigned threads) {
    try {
      for (unsigned t = 1; t < threads; ++t) workers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {  // no more threads to be had: fewer share the work
    }
  }
  ~GroupWorkers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  GroupWorkers(const GroupWorkers&) = delete;
  GroupWorkers& operator=(const GroupWorkers&) = delete;

  // work(g) for every g below n, once each; returns when all are done.
  // work must not throw.
  void run(std::size_t n, const std::function<void(std::size_t)>& work) {
    {
      const std::lock_guard lock(mutex_);
      work_ = &work;
      count_ = n;
      next_ = 0;
      busy_ = workers_.size();
      ++round_;
    }
    wake_.notify_all();
    take();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void take() {
    for (std::size_t g; (g = next_.fetch_add(1)) < count_;) (*work_)(g);
  }
  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      take();
      const std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_ = 0;
  std::size_t busy_ = 0;     // workers still on this round
  std::uint64_t round_ = 0;  // rounds begun
  bool stopping_ = false;
};

class JobsScan {
 public:
  JobsScan(const SourceFile& source, std::span<const NumberedTarget> targets, std::ostream& out,
           std::ostream& err, const ScanTuning& tuning, std::span<CandidateCounts> counts)
      : source_(source),
        targets_(targets),
        err_(err),
        tuning_(tuning),
        counts_(counts),
        states_(targets.size()),
        source_name_(common::quoted(source.path)),
        reader_(source.file),
        length_(common::seekable_length(source.file)) {
    if (tuning.progress_fd) progress_.emplace(*tuning.progress_fd, length_);
    output_.emplace(out, progress_ ? &*progress_ : nullptr);
  }

  // Whether each target was scanned to the end.
  std::vector<bool> run() {
    make_groups();
    fail_too_short();
    make_ring();
    if (groups_.empty()) return finish();
    for (LengthGroup& g : groups_) {
      std::vector<crc32::Crc> wants;
      for (const auto& [crc, index] : g.wants) wants.push_back(crc);
      wants.erase(std::unique(wants.begin(), wants.end()), wants.end());
      g.slider.emplace(g.len, wants, tuning_.kernel, tuning_.block_len);
      g.zeros_crc = crc32::extend_by_zeros(crc32::Crc{0}, g.len);
    }
    longest_ = &groups_.back();
    if (tuning_.threads > 1 && groups_.size() > 1) {
      workers_.emplace(static_cast<unsigned>(std::min<std::size_t>(tuning_.threads, groups_.size())));
    }
    if (length_) holes_.emplace(reader_, longest_->len, std::nullopt);
    try {
      scan();
    } catch (const std::bad_alloc&) {
      // Memory the scan needs as it goes (a candidate's check, a burst of
      // lines): every target still scanning stops with it, the lines found
      // so far kept.
      stop_all(scan_out_of_memory(source_));
    }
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
    for (LengthGroup& g : groups_) std::sort(g.wants.begin(), g.wants.end());
  }

  // A regular file shorter than a window ends that window's targets before
  // any byte is read, as a single run ends; the rest scan on without them.
  void fail_too_short() {
    const auto regular = reader_.regular_length();
    if (!regular) return;
    while (!groups_.empty() && groups_.back().len > *regular) {
      fail_longest(initial_failure(common::unexpected_eof()));
    }
  }

  // The ring for the longest window kept in it and a block: every window
  // of a pipe, those up to ring_window_max of a seekable source. A window
  // whose ring cannot be had fails its targets, as a single run fails for
  // want of memory, and the next longest is tried.
  void make_ring() {
    std::uint64_t ring_max = tuning_.ring_window_max;  // in a seekable source
    for (;;) {
      std::size_t near = groups_.size();  // the longest group in the ring, if any
      while (near != 0 && length_ && groups_[near - 1].len > ring_max) --near;
      ring_window_ = near == 0 ? 0 : groups_[near - 1].len;
      auto ring = ring_window_ > SIZE_MAX - tuning_.block_len
                      ? common::Expected<common::MirrorRing, common::IoError>(common::out_of_memory())
                      : common::MirrorRing::make(static_cast<std::size_t>(ring_window_) + tuning_.block_len);
      if (ring) {
        ring_.emplace(std::move(*ring));
        for (std::size_t g = near; g < groups_.size(); ++g) {
          groups_[g].far =
              std::make_unique<FarLeave>(source_.file, groups_[g].len, SLICE_LEN, tuning_.block_len);
        }
        return;
      }
      if (near == 0) return stop_all(initial_failure(std::move(ring.error())));
      if (length_) {
        // A seekable source's window is read twice instead, as longer
        // ones are.
        ring_max = groups_[near - 1].len - 1;
        continue;
      }
      fail_group(near - 1, initial_failure(std::move(ring.error())));
    }
  }

  void fail_longest(const ScanFailure& failure) { fail_group(groups_.size() - 1, failure); }

  void fail_group(std::size_t group, const ScanFailure& failure) {
    std::vector<std::uint32_t> indexes;
    for (const auto& [crc, index] : groups_[group].wants) indexes.push_back(index);
    std::sort(indexes.begin(), indexes.end());
    for (const std::uint32_t index : indexes) stop(index, failure);
    groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(group));
  }

  ScanFailure initial_failure(common::IoError io) const {
    return {"Error reading initial block of source_file " + source_name_, std::move(io)};
  }

  void scan() {
    std::uint64_t position = 0;  // where the next byte enters
    for (;;) {
      if (auto failure = output_->flush()) return stop_all(*failure);
      const auto read = reader_.read(ring_->at(position, tuning_.block_len));
      if (!read) return stop_all_on_read(std::move(read.error()));
      if (*read == 0) return end_of_source(position);
      if (progress_) progress_->update(position + *read);
      const std::uint64_t end = position + *read;
      // A block shorter than asked for is the last: the scan ends with it
      // (on a failure, with nothing left to check).
      const bool last = *read < tuning_.block_len && !reader_.failure_waits();
      for (LengthGroup& g : groups_) {
        if (!g.far) continue;
        g.far->entered(ring_->at(position, static_cast<std::size_t>(*read)));
        if (last) g.far->closed();
      }
      // Without threads, a slice at a time, so a burst of matches in every
      // length needs no more memory than a slice's worth for each; with
      // threads, a block at a time, so they meet once a block.
      const std::uint64_t unit = workers_ ? end - position : SLICE_LEN;
      for (std::uint64_t at = position; at < end; at += unit) {
        const std::uint64_t unit_end = std::min(end, at + unit);
        if (!slide(at, unit_end, last && unit_end == end)) return;
      }
      position += *read;
      if (holes_ && !cross_hole(position)) return;
      if (running_ == 0) return;
    }
  }

  // The bytes [begin, end) entering every window: each group slid over
  // them, on every thread, then their matches checked. last: the source's
  // last bytes. False when no target scans on.
  bool slide(std::uint64_t begin, std::uint64_t end, bool last) {
    const std::function<void(std::size_t)> work = [&](std::size_t gi) {
      slide_group(groups_[gi], begin, end, last);
    };
    if (workers_) {
      workers_->run(groups_.size(), work);
    } else {
      for (std::size_t gi = 0; gi < groups_.size(); ++gi) work(gi);
    }
    for (LengthGroup& g : groups_) {
      if (g.out_of_memory) throw std::bad_alloc();
      if (g.read_failure) {
        stop_all_on_read(std::move(*g.read_failure));
        return false;
      }
    }
    return check_hits();
  }

  // One group's slide over a block, a slice at a time. Touches nothing but
  // the group, and reads the ring.
  void slide_group(LengthGroup& g, std::uint64_t begin, std::uint64_t end, bool last) noexcept {
    g.hits.clear();
    try {
      for (std::uint64_t at = begin; at < end && !g.read_failure; at += SLICE_LEN) {
        const std::uint64_t slice_end = std::min(end, at + SLICE_LEN);
        slide_slice(g, at, slice_end, last && slice_end == end);
      }
    } catch (const std::bad_alloc&) {
      g.out_of_memory = true;
    }
  }

  void slide_slice(LengthGroup& g, std::uint64_t begin, std::uint64_t end, bool last) {
    std::uint64_t from = begin;
    if (!g.started) {
      if (g.far) {  // its first window, a piece at a time
        const auto n = static_cast<std::size_t>(std::min(end, g.len) - begin);
        g.crc = crc32::extend(g.crc, ring_->at(begin, n));
      }
      if (end < g.len) return;
      // The first window: its last byte is in these.
      if (!g.far) g.crc = crc32::Crc{crc32::crc32_of(ring_->at(0, static_cast<std::size_t>(g.len)))};
      g.started = true;
      if (g.slider->wanted(g.crc)) add_hit(g, g.len - 1, g.crc);
      from = g.len;
    }
    if (from == end) return;
    const auto n = static_cast<std::size_t>(end - from);
    std::span<const std::uint8_t> leave;
    if (g.far) {
      auto read = g.far->leaving(from, n, last);
      if (!read) {
        g.read_failure = std::move(read.error());
        return;
      }
      leave = *read;
    } else {
      leave = ring_->at(from - g.len, n);
    }
    const Block block{ring_->at(from, n), leave, from};
    g.crc = *g.slider->slide(block, g.crc, [&](std::size_t i, std::uint64_t, crc32::Crc crc) {
      add_hit(g, from + i, crc);
      return true;
    });
    g.slider->trim();
  }

  static void add_hit(LengthGroup& g, std::uint64_t last, crc32::Crc crc) {
    if (!g.hits.empty()) {
      Hit& run = g.hits.back();
      if (run.crc == crc && run.first + run.count == last) {
        ++run.count;
        return;
      }
    }
    g.hits.push_back({last, 1, crc});
  }

  // The matches gathered, in the order of their last byte, ties in line
  // order: the runs of every group swept together, a position at a time.
  bool check_hits() {
    // (next position, group, hit): the earliest first.
    using Next = std::tuple<std::uint64_t, std::uint32_t, std::size_t>;
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    for (std::uint32_t gi = 0; gi < groups_.size(); ++gi) {
      if (!groups_[gi].hits.empty()) next.emplace(groups_[gi].hits.front().first, gi, 0);
    }
    while (!next.empty()) {
      const std::uint64_t last = std::get<0>(next.top());
      matched_.clear();
      while (!next.empty() && std::get<0>(next.top()) == last) {
        const auto [at, gi, h] = next.top();
        next.pop();
        const auto& hits = groups_[gi].hits;
        add_targets(groups_[gi], hits[h]);
        if (last + 1 < hits[h].first + hits[h].count) {
          next.emplace(last + 1, gi, h);
        } else if (h + 1 < hits.size()) {
          next.emplace(hits[h + 1].first, gi, h + 1);
        }
      }
      std::sort(matched_.begin(), matched_.end());
      for (const std::uint32_t index : matched_) {
        const std::uint64_t len = targets_[index].target.missing_len;
        const WindowBytes window =
            len > ring_window_ ? WindowBytes{{}, true, last + 1 - len, len}
                               : WindowBytes{{ring_->at(last + 1 - len, static_cast<std::size_t>(len))}};
        check(index, last + 1 - len, window, ring_->at(last, 1)[0]);
      }
      if (running_ == 0) return false;
    }
    for (LengthGroup& g : groups_) {
      if (g.hits.capacity() > HITS_KEPT) std::vector<Hit>().swap(g.hits);
    }
    return true;
  }

  void add_targets(const LengthGroup& group, const Hit& hit) {
    const auto& wants = group.wants;
    auto it = std::lower_bound(wants.begin(), wants.end(), std::pair{hit.crc, std::uint32_t{0}});
    for (; it != wants.end() && it->first == hit.crc; ++it) {
      if (!states_[it->second].stopped) matched_.push_back(it->second);
    }
  }

  void check(std::uint32_t index, std::uint64_t offset, const WindowBytes& window, std::uint8_t entering) {
    TargetState& state = states_[index];
    if (state.stopped) return;
    if (!state.candidates) {
      state.candidates = std::make_unique<Candidates>(source_, targets_[index].target, *output_,
                                                      job_prefix(targets_[index].line),
                                                      counts_.empty() ? nullptr : &counts_[index]);
    }
    if (auto failure = state.candidates->check_candidate(offset, window, entering)) {
      // Standard output is every target's: all stop with it.
      if (auto out_failure = output_->flush()) return stop_all(*out_failure);
      stop(index, *failure);
    }
  }

  // Past a block: when the longest window, and so every window, lies in a
  // hole that runs on, moves position on to its end, each window inside it
  // matched as the zeros they are. False when the scan ends here.
  bool cross_hole(std::uint64_t& position) {
    if (position < longest_->len) return true;
    auto jump = holes_->jump_from(position, longest_->crc);
    if (!jump) {
      stop_all({"Error reading source_file " + source_name_, std::move(jump.error())});
      return false;
    }
    const auto to = *jump;
    if (!to || !reader_.skip_to(*to)) return true;
    const auto window = ring_->at(*to - ring_window_, static_cast<std::size_t>(ring_window_));
    std::memset(window.data(), 0, window.size());
    // The targets that want a window of zeros, in line order.
    std::vector<std::uint32_t> zero_targets;
    for (LengthGroup& g : groups_) {
      g.crc = g.zeros_crc;
      if (g.far) g.far->crossed(*to);
      for (const auto& [crc, index] : g.wants) {
        if (crc == g.zeros_crc) zero_targets.push_back(index);
      }
    }
    std::sort(zero_targets.begin(), zero_targets.end());
    for (std::uint64_t last = position; !zero_targets.empty() && last < *to; ++last) {
      const std::size_t running = running_;
      for (const std::uint32_t index : zero_targets) {
        const std::uint64_t len = targets_[index].target.missing_len;
        check(index, last + 1 - len, WindowBytes{{}, true, last + 1 - len, len}, 0);
      }
      if (running_ != running) {
        std::erase_if(zero_targets, [&](std::uint32_t index) { return states_[index].stopped; });
      }
    }
    position = *to;
    if (progress_) progress_->update(*to);
    return running_ != 0;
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
      report_scan_failure(failure, err_, job_prefix(targets_[index].line));
    }
  }

  // Every target still scanning, in line order.
  void stop_all(const ScanFailure& failure) {
    for (std::uint32_t i = 0; i < states_.size(); ++i) stop(i, failure);
  }

  void stop_all_on_read(common::IoError io) {
    for (std::uint32_t i = 0; i < states_.size(); ++i) {
      if (states_[i].stopped) continue;
      const bool started = group_of(i).started;
      stop(i, started ? ScanFailure{"Error reading source_file " + source_name_, io} : initial_failure(io));
    }
  }

  // The end of the source: the bytes read twice checked to the last, and the
  // targets whose first window the source did not hold failed as a single
  // run fails them.
  void end_of_source(std::uint64_t position) {
    for (LengthGroup& g : groups_) {
      if (!g.far || !g.started) continue;
      if (auto error = g.far->finish(position)) return stop_all_on_read(std::move(*error));
    }
    stop_all_unstarted(common::unexpected_eof());
  }

  void stop_all_unstarted(const common::IoError& io) {
    for (std::uint32_t i = 0; i < states_.size(); ++i) {
      if (!states_[i].stopped && !group_of(i).started) stop(i, initial_failure(io));
    }
  }

  const LengthGroup& group_of(std::uint32_t index) const {
    const std::uint64_t len = targets_[index].target.missing_len;
    return *std::lower_bound(groups_.begin(), groups_.end(), len,
                             [](const LengthGroup& g, std::uint64_t l) { return g.len < l; });
  }

  std::vector<bool> finish() {
    (void)output_->flush();
    if (progress_) progress_->erase();
    std::vector<bool> ended(states_.size());
    for (std::size_t i = 0; i < states_.size(); ++i) ended[i] = !states_[i].stopped;
    return ended;
  }

  // A group slides this much at a time; on one thread, the matches are
  // checked this much at a time too, so matches in every window of every
  // length need no more memory than this many for each (with threads, a
  // block's worth: runs of one repeated byte are one entry either way).
  static constexpr std::size_t SLICE_LEN = 1 << 16;
  // Runs of matches a group keeps room for between blocks.
  static constexpr std::size_t HITS_KEPT = 1 << 10;

  const SourceFile& source_;
  std::span<const NumberedTarget> targets_;
  std::ostream& err_;
  const ScanTuning& tuning_;
  std::span<CandidateCounts> counts_;
  std::vector<TargetState> states_;
  std::size_t running_ = states_.size();
  std::string source_name_;
  common::SourceReader reader_;
  std::optional<std::uint64_t> length_;
  std::optional<common::Progress> progress_;
  std::optional<FoundOutput> output_;
  std::vector<LengthGroup> groups_;  // by length
  const LengthGroup* longest_ = nullptr;
  std::optional<common::MirrorRing> ring_;
  std::uint64_t ring_window_ = 0;  // the longest window kept in the ring
  std::optional<HoleCrossing> holes_;
  std::optional<GroupWorkers> workers_;  // only with threads and more than one length
  std::vector<std::uint32_t> matched_;
};

}  // namespace

std::string job_prefix(std::uint64_t line) { return std::to_string(line) + ": "; }

std::vector<bool> scan_jobs(const SourceFile& source, std::span<const NumberedTarget> targets,
                            std::ostream& out, std::ostream& err, const ScanTuning& tuning,
                            std::span<CandidateCounts> counts) {
  try {
    JobsScan scan(source, targets, out, err, tuning, counts);
    return scan.run();
  } catch (const std::bad_alloc&) {
    // What the scan takes before it can report a failure itself (its
    // groups, their sliders): every target fails with it, before any line.
    const ScanFailure failure = scan_out_of_memory(source);
    for (const NumberedTarget& t : targets) report_scan_failure(failure, err, job_prefix(t.line));
    return std::vector<bool>(targets.size(), false);
  }
}

}  // namespace gapseek
