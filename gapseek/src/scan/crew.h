#pragma once

// The scan's threads. On segments: each thread scans its own segment of a
// seekable source and hands what it finds, in order, through a channel to
// the calling thread, which checks the segments one after another exactly
// as one thread would check the whole source. On lengths: the lengths of
// one block slid side by side.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/keyed_hash.h"
#include "common/progress.h"

namespace gapseek {

// What the workers of a scan have covered between them, for the progress
// line: the bytes, holes jumped included, and the source's data among them.
struct Covered {
  std::atomic<std::uint64_t> bytes{0}, data{0};
};

// One worker's part of Covered, from the start of its segment. data is the
// source's data as the progress line listed it, shared read-only; without
// it no data is counted, and the line counts holes as data.
class CoveredCount {
 public:
  CoveredCount(Covered& covered, const common::DataRanges* data, std::uint64_t begin)
      : covered_(covered), data_(data), reached_(begin) {}

  // The worker has reached position. Called once a block or a hole, not a
  // byte: linear in the data ranges (at most Progress::DATA_RANGES_MAX).
  void reached(std::uint64_t position) {
    covered_.bytes += position - reached_;
    if (data_) covered_.data += common::data_in(*data_, reached_, position);
    reached_ = position;
  }

 private:
  Covered& covered_;
  const common::DataRanges* data_;
  std::uint64_t reached_;
};

// Findings of a worker, in batches (Batch), waiting for the checking
// thread; then how the segment ended (End). Bounded, so a segment where
// every window matches waits for its turn instead of holding its matches in
// memory.
template <class Batch, class End>
class SegmentChannel {
 public:
  static constexpr std::size_t BATCHES_MAX = 4;

  // Worker side. False once the scan has stopped: the worker gives up.
  bool push(Batch& batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || batches_.size() < BATCHES_MAX; });
    if (cancelled_) return false;
    batches_.push_back(std::exchange(batch, {}));
    changed_.notify_all();
    return true;
  }
  void finish(End end) {
    const std::lock_guard lock(mutex_);
    end_ = std::move(end);
    finished_ = true;
    changed_.notify_all();
  }

  // Worker side, before any batch: the window before the segment, as read,
  // which the worker before it read as its last.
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
  std::optional<Batch> pop(F&& before_wait, G&& while_waiting) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !batches_.empty() || finished_; };
    wait(lock, ready, before_wait, while_waiting);
    if (batches_.empty()) return std::nullopt;
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    changed_.notify_all();
    return batch;
  }
  End end() {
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
  std::deque<Batch> batches_;
  bool finished_ = false;
  bool cancelled_ = false;
  End end_;
};

// The workers of one scan on segments, one a segment, and their channels.
// On every way out, a throw included, every worker is told to stop, then
// joined: none is left blocked on a channel that nobody reads.
template <class Channel>
class SegmentCrew {
 public:
  explicit SegmentCrew(std::size_t segments) : channels_(segments) { workers_.reserve(segments); }
  ~SegmentCrew() { stop(); }
  SegmentCrew(const SegmentCrew&) = delete;
  SegmentCrew& operator=(const SegmentCrew&) = delete;

  // Starts work(s, channel of s, what all have covered) on a thread for
  // each segment s; gives how many could be started (a process limit, no
  // memory for a stack). The caller stops the crew when that is not all.
  using Work = std::function<void(std::size_t, Channel&, Covered&)>;
  unsigned start(const Work& work) {
    for (std::size_t s = 0; s < channels_.size(); ++s) {
      try {
        workers_.emplace_back(work, s, std::ref(channels_[s]), std::ref(scanned_));
      } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for its state
        break;
      }
    }
    return static_cast<unsigned>(workers_.size());
  }
  void stop() {
    for (auto& channel : channels_) channel.cancel();
    workers_.clear();  // joins
  }

  std::vector<Channel>& channels() { return channels_; }
  // The bytes the workers have scanned between them.
  std::uint64_t scanned() const { return scanned_.bytes; }
  // The source's data among them, where its ranges were listed.
  std::uint64_t scanned_data() const { return scanned_.data; }

 private:
  std::vector<Channel> channels_;
  Covered scanned_;
  std::vector<std::jthread> workers_;
};

// Threads that slide the lengths of a block side by side (slides.h): each
// takes the next length no thread has taken, the calling thread too. The
// lengths' states are their own, and the ring is only read while they
// slide.
class LengthWorkers {
 public:
  // Up to threads in all: as many as can be started.
  explicit LengthWorkers(unsigned threads) {
    try {
      for (unsigned t = 1; t < threads; ++t) workers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {  // no more threads to be had: fewer share the work
    }
  }
  ~LengthWorkers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  LengthWorkers(const LengthWorkers&) = delete;
  LengthWorkers& operator=(const LengthWorkers&) = delete;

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

}  // namespace gapseek
