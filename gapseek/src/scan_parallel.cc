// The scan of a seekable source on several threads. The source is cut into
// segments, one a thread; each thread slides the window over its segment
// (starting from the window that ends where the segment begins) and hands
// its matches, in order, to the calling thread, which checks them segment
// after segment exactly as one thread would: same lines, same order, same
// output file, and the first failure in source order ends the scan.

#include "scan_parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "candidates.h"
#include "crc32/slide.h"
#include "keyed_hash.h"
#include "text.h"
#include "window_source.h"

namespace gapseek {
namespace {

// Data extents are listed up to this many; a source in more fragments is
// shared by length.
constexpr std::size_t EXTENTS_MAX = 1 << 16;

// A matching window found by a worker: its offset and its last byte.
struct FoundWindow {
  std::uint64_t offset;
  std::uint8_t entering;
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

// Matches a worker found, in batches, waiting for the checking thread; then
// how the segment ended. Bounded, so a segment where every window matches
// waits for its turn instead of holding its matches in memory.
class SegmentChannel {
 public:
  static constexpr std::size_t BATCH_LEN = 1 << 16;
  static constexpr std::size_t BATCHES_MAX = 4;

  // Worker side. False once the scan has stopped: the worker gives up.
  bool push(std::vector<FoundWindow>& batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || batches_.size() < BATCHES_MAX; });
    if (cancelled_) return false;
    batches_.push_back(std::exchange(batch, {}));
    changed_.notify_all();
    return true;
  }
  void finish(SegmentEnd end) {
    const std::lock_guard lock(mutex_);
    end_ = std::move(end);
    finished_ = true;
    changed_.notify_all();
  }

  // Worker side, before any batch: the first window, as read
  // (WindowSource::window_digest).
  void started(common::KeyedDigest first_window) {
    const std::lock_guard lock(mutex_);
    first_window_ = first_window;
    changed_.notify_all();
  }

  // Checking side: the first window as the worker read it, once it has; or
  // nothing, when the segment ended first (its start failed).
  template <class F, class G>
  std::optional<common::KeyedDigest> first_window(F&& before_wait, G&& while_waiting) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return first_window_ || finished_; };
    wait(lock, ready, before_wait, while_waiting);
    return first_window_;
  }

  // Checking side: the next batch, or nothing once the segment has ended.
  // before_wait runs before it waits for the worker, while_waiting every
  // quarter of a second while it does.
  template <class F, class G>
  std::optional<std::vector<FoundWindow>> pop(F&& before_wait, G&& while_waiting) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !batches_.empty() || finished_; };
    wait(lock, ready, before_wait, while_waiting);
    if (batches_.empty()) return std::nullopt;
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    changed_.notify_all();
    return batch;
  }
  SegmentEnd end() {
    const std::lock_guard lock(mutex_);
    return end_;
  }
  void cancel() {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Worker side, between blocks: a stopped scan ends every worker at once,
  // not when its segment is done.
  bool cancelled() {
    const std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  template <class P, class F, class G>
  void wait(std::unique_lock<std::mutex>& lock, P&& ready, F&& before_wait, G&& while_waiting) {
    if (ready()) return;
    lock.unlock();
    before_wait();
    lock.lock();
    while (!changed_.wait_for(lock, std::chrono::milliseconds(250), ready)) {
      lock.unlock();
      while_waiting();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<common::KeyedDigest> first_window_;
  std::deque<std::vector<FoundWindow>> batches_;
  bool finished_ = false;
  bool cancelled_ = false;
  SegmentEnd end_;
};

void scan_segment_or_throw(const GapJob& job, SourceRange range, bool first, const ScanTuning& tuning,
                           SegmentChannel& channel, std::atomic<std::uint64_t>& scanned_by_all);

// One worker: the windows whose last byte lies in range, and for the first
// segment also the first window of the source. Running out of memory ends
// its segment with that failure, in its turn, as a read error would.
void scan_segment(const GapJob& job, SourceRange range, bool first, const ScanTuning& tuning,
                  SegmentChannel& channel, std::atomic<std::uint64_t>& scanned_by_all) {
  try {
    scan_segment_or_throw(job, range, first, tuning, channel, scanned_by_all);
  } catch (const std::bad_alloc&) {
    channel.finish({SegmentEnd::Failed, scan_out_of_memory(job.source)});
  }
}

void scan_segment_or_throw(const GapJob& job, SourceRange range, bool first, const ScanTuning& tuning,
                           SegmentChannel& channel, std::atomic<std::uint64_t>& scanned_by_all) {
  const std::string source_name = common::quoted(job.source.path);
  const auto failed = [&](std::string_view what, common::IoError io) {
    return SegmentEnd{SegmentEnd::Failed, ScanFailure{std::string(what) + source_name, std::move(io)}};
  };
  const auto source = ranged_source(job.source, job.missing_len, range, tuning);
  auto start = source->start();
  if (!start) {
    channel.finish(
        failed(first ? "Error reading initial block of source_file " : "Error reading source_file ",
               std::move(start.error())));
    return;
  }
  crc32::Crc crc = *start;
  if (!first) channel.started(source->window_digest());
  std::vector<FoundWindow> batch;
  if (first && crc == job.needed_crc) batch.push_back({0, 0});

  BlockSlider slider(job.missing_len, job.needed_crc, tuning.kernel, tuning.block_len);
  HoleCrossing holes(job.source.file, job.missing_len, range.end);
  std::uint64_t scanned = 0;
  for (;;) {
    if (channel.cancelled()) return;
    auto block = source->next();
    if (!block || block->enter.empty()) {
      if (!batch.empty() && !channel.push(batch)) return;
      if (!block) {
        channel.finish(failed("Error reading source_file ", std::move(block.error())));
      } else {
        const bool short_of_end = range.end && range.begin + scanned < *range.end;
        if (short_of_end) {
          channel.finish({SegmentEnd::SourceEnded, {}});
        } else {
          channel.finish(
              {SegmentEnd::Complete, {}, range.end ? std::optional(source->window_digest()) : std::nullopt});
        }
      }
      return;
    }
    const auto slid = slider.slide(*block, crc, [&](std::size_t i, std::uint64_t offset) {
      batch.push_back({offset, block->enter[i]});
      return batch.size() != SegmentChannel::BATCH_LEN || channel.push(batch);
    });
    if (!slid) return;
    crc = *slid;
    std::uint64_t position = block->base + block->enter.size();
    auto jump = holes.jump_from(position, crc);
    if (!jump) {
      if (!batch.empty() && !channel.push(batch)) return;
      channel.finish(failed("Error reading source_file ", std::move(jump.error())));
      return;
    }
    if (const auto to = *jump; to && source->cross_hole(*to)) {
      // The windows inside the hole, all zeros like the one slid to.
      if (crc == job.needed_crc) {
        for (std::uint64_t offset = position + 1 - job.missing_len; offset <= *to - job.missing_len; ++offset) {
          batch.push_back({offset, 0});
          if (batch.size() == SegmentChannel::BATCH_LEN && !channel.push(batch)) return;
        }
      }
      position = *to;
    }
    scanned_by_all += position - (range.begin + scanned);
    scanned = position - range.begin;
    // What this block found goes on at once, so lines keep coming.
    if (!batch.empty() && !channel.push(batch)) return;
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
    const auto data = common::next_data(file, at);
    if (!data) return std::nullopt;
    if (!*data || **data >= to) break;
    const auto hole = common::next_hole(file, **data);
    if (!hole || *hole <= **data || extents.size() == max) return std::nullopt;
    extents.emplace_back(**data, std::min(*hole, to));
    at = *hole;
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

std::vector<std::uint64_t> segment_starts(const GapJob& job, std::uint64_t source_len,
                                          const ScanTuning& tuning) {
  const std::uint64_t from = job.missing_len;
  const auto extents = data_extents(job.source.file, from, source_len, EXTENTS_MAX);
  std::uint64_t data = source_len - from;
  if (extents) {
    data = 0;
    for (const auto& [begin, end] : *extents) data += end - begin;
  }
  const unsigned segments = segment_count(data + from, from, tuning);
  if (segments <= 1) return {from};
  return split_by_data(extents.value_or(Extents{{from, source_len}}), from, source_len, segments);
}

std::optional<bool> scan_in_parallel(const GapJob& job, std::uint64_t source_len,
                                     const std::vector<std::uint64_t>& starts, std::ostream& out,
                                     std::ostream& err, const ScanTuning& tuning) {
  // Segments are ranges of the positions where bytes enter the window, from
  // missing_len to the end; the last one runs on to wherever the source
  // ends, as one thread would.
  const auto segments = static_cast<unsigned>(starts.size());
  std::vector<SegmentChannel> channels(segments);
  std::atomic<std::uint64_t> scanned{0};
  std::vector<std::jthread> workers;
  workers.reserve(segments);
  // On every way out, a throw included, every worker is told to stop, then
  // joined: none is left blocked on a channel that nobody reads.
  struct StopAll {
    std::vector<SegmentChannel>& channels;
    std::vector<std::jthread>& workers;
    void operator()() {
      for (auto& channel : channels) channel.cancel();
      workers.clear();  // joins
    }
    ~StopAll() { (*this)(); }
  } stop{channels, workers};

  for (unsigned s = 0; s < segments; ++s) {
    const SourceRange range{starts[s], s + 1 == segments ? std::nullopt : std::optional(starts[s + 1])};
    try {
      workers.emplace_back(scan_segment, std::cref(job), range, s == 0, std::cref(tuning),
                           std::ref(channels[s]), std::ref(scanned));
    } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for its state
      // No more threads (a process limit, no memory for a stack): start
      // over with as many as did start, or scan on this thread alone.
      const auto started = static_cast<unsigned>(workers.size());
      stop();
      if (started < 2) return std::nullopt;
      // The data shares of fewer segments: from the first segments' starts
      // the split would differ, so it is made anew.
      ScanTuning fewer = tuning;
      fewer.threads = started;
      return scan_in_parallel(job, source_len, segment_starts(job, source_len, fewer), out, err, tuning);
    }
  }

  std::optional<common::Progress> progress;
  if (tuning.progress_fd) progress.emplace(*tuning.progress_fd, source_len);
  const auto show_progress = [&] {
    if (progress) progress->update(scanned + job.missing_len);
  };
  Candidates candidates(job, out, progress ? &*progress : nullptr, tuning.counts);
  const auto fail = [&](const ScanFailure& failure) {
    stop();
    candidates.report(failure, err);
    return false;
  };
  try {
    std::optional<ScanFailure> flushed;
    std::optional<common::KeyedDigest> last_window;  // of the segment before, as its thread read it
    for (auto& channel : channels) {
      // Lines go out before the wait for a worker.
      const auto flush = [&] { flushed = candidates.flush(); };
      // The window before a segment is read by its thread first and by the
      // thread before last: read differently, each thread scanned on from
      // bytes of its own, and windows across the join went unchecked.
      if (last_window) {
        const auto first_window = channel.first_window(flush, show_progress);
        if (flushed) return fail(*flushed);
        if (first_window && *first_window != *last_window) {
          return fail({"Error reading source_file " + common::quoted(job.source.path), source_changed()});
        }
      }
      while (auto batch = channel.pop(flush, show_progress)) {
        if (flushed) return fail(*flushed);
        show_progress();
        for (const FoundWindow& found : *batch) {
          const WindowBytes window{{}, &job.source.file, found.offset, job.missing_len};
          if (auto failure = candidates.check_candidate(found.offset, window, found.entering))
            return fail(*failure);
        }
      }
      if (flushed) return fail(*flushed);
      SegmentEnd end = channel.end();
      if (end.kind == SegmentEnd::Failed) return fail(*end.failure);
      if (end.kind == SegmentEnd::SourceEnded) break;
      last_window = end.last_window;
    }
  } catch (const std::bad_alloc&) {
    return fail(scan_out_of_memory(job.source));
  }
  stop();
  if (auto failure = candidates.flush()) return fail(*failure);
  return true;
}

}  // namespace gapseek
