#pragma once

// Every target of a scan: its state and its lines, the lengths they are
// grouped by, and the checks of the matches the slides hand on, merged in
// the order the scan reached each window's last byte.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <queue>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "gapseek/src/scan/block.h"
#include "gapseek/src/scan/candidates.h"
#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/scan_failure.h"
#include "gapseek/src/scan/slides.h"
#include "gapseek/src/scan/target.h"
#include "gapseek/src/scan/tuning.h"

namespace gapseek {

class Targets {
 public:
  // The targets, grouped by length; a regular source shorter than a
  // length's window ends that length's targets at once, as a single run
  // ends. counts: empty, or one for each target.
  Targets(const SourceFile& source, std::span<const ScanTarget> targets, std::ostream& out, std::ostream& err,
          const ScanTuning& tuning, std::span<CandidateCounts> counts);

  // The lengths still to slide, by length.
  [[nodiscard]] const std::vector<LengthWants>& groups() const { return groups_; }
  // The index of a length among them.
  [[nodiscard]] std::size_t group_of_len(std::uint64_t len) const;
  // A seekable source's length.
  [[nodiscard]] const std::optional<std::uint64_t>& length() const { return length_; }
  // The progress line, if one is drawn.
  [[nodiscard]] common::Progress* progress() { return progress_ ? &*progress_ : nullptr; }
  // Whether any target scans on.
  [[nodiscard]] bool running() const { return running_ != 0; }

  // The lines gathered so far, written out: fails when standard output
  // could not be written.
  [[nodiscard]] std::optional<ScanFailure> flush() { return output_->flush(); }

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
      const auto wanting =
          std::equal_range(group.wants.begin(), group.wants.end(), std::pair{hit.crc, std::uint32_t{0}},
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::uint64_t last = hit.first; last < hit.first + hit.count; ++last) {
        for (auto it = wanting.first; it != wanting.second; ++it) {
          if (!states_[it->second].stopped)
            check(it->second, last + 1 - len, window_of(last, len), hit.entering);
        }
        if (running_ == 0) return false;
      }
    }
    return true;
  }

  // The windows whose last byte lies in [from, to), all zeros, a hole's:
  // checked for each target that wants a window of zeros, in the order
  // given. A length whose first window, from origin, ends past from has
  // none there.
  void check_zeros(std::uint64_t from, std::uint64_t to, std::uint64_t origin);

  // Bytes [first, last] of the source could not be read and were skipped:
  // the line that says so on err, once for all targets (the source's, not a
  // target's, so after no prefix), between whole lines of standard output;
  // counted for each target still scanning. False when no target scans on.
  bool skipped(std::uint64_t first, std::uint64_t last);

  // The targets of a length, failed.
  void fail_group(std::size_t group, const ScanFailure& failure);
  // Every target still scanning, in the order given.
  void stop_all(const ScanFailure& failure);
  // How a scan, or the last part that ran, ended.
  void ended(const SlidesEnd& end);
  // Whether each target was scanned to the end, once the scan is over.
  [[nodiscard]] std::vector<bool> finish();

 private:
  // A target's side of the scan.
  struct State {
    std::unique_ptr<Candidates> candidates;  // made at its first match: most targets never have one
    bool stopped = false;                    // failed, its line written
  };

  void make_groups();
  void fail_too_short();
  void add_targets(const LengthWants& group, const Hit& hit);
  void check(std::uint32_t index, std::uint64_t offset, const WindowBytes& window, std::uint8_t entering);
  void stop(std::uint32_t index, const ScanFailure& failure);
  void stop_all_on_read(const common::IoError& io, const std::vector<bool>& started);
  void stop_all_unstarted(const common::IoError& io, const std::vector<bool>& started);
  [[nodiscard]] std::size_t group_of(std::uint32_t index) const {
    return group_of_len(targets_[index].target.missing_len);
  }

  const SourceFile& source_;
  std::span<const ScanTarget> targets_;
  std::ostream& err_;
  std::span<CandidateCounts> counts_;
  std::vector<State> states_;
  std::size_t running_ = states_.size();
  std::optional<std::uint64_t> length_;
  std::optional<common::Progress> progress_;
  std::optional<FoundOutput> output_;
  std::vector<LengthWants> groups_;  // by length
  // The targets matched at one position, and its byte.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> matched_;
};

}  // namespace gapseek
