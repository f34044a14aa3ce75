/*
 * Sorts a scan's targets into groups of equal missing length, checks the matches found for them,
 * and writes each failed target's line while the others scan on. A match arrives as a CRC-32
 * within one length's group; it is turned into target indexes, and each index leads to a State
 * whose Candidates does the checking. The stopped flags and running_ tie the parts together: they
 * change in stop() alone, so every failure passes through it. Call ended() before finish(), which
 * takes whatever is not stopped as scanned to the end.
 */
#include "gapseek/src/scan/targets.h"

#include "common/text.h"
#include "crc32/crc32.h"

namespace gapseek {

Targets::Targets(const SourceFile& source, std::span<const ScanTarget> targets, std::ostream& out,
                 std::ostream& err, const ScanTuning& tuning, std::span<CandidateCounts> counts)
    : source_(source),
      targets_(targets),
      err_(err),
      counts_(counts),
      states_(targets.size()),
      length_(common::seekable_length(source.file)) {
  // Its data listed before any thread starts: threads count theirs by it.
  if (tuning.progress_fd) progress_.emplace(*tuning.progress_fd, length_, &source_.file);
  // Comes after progress_, whose address it is given, and before fail_too_short(), since stop()
  // flushes output_.
  output_.emplace(out, progress_ ? &*progress_ : nullptr);
  make_groups();
  fail_too_short();
}

// Orders indexes, not targets, so an index keeps meaning the target's place as given. Lengths 8,
// 4, 8 give the order 1, 0, 2 and two groups: length 4 with target 1, length 8 with targets 0 and
// 2.
void Targets::make_groups() {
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
  // By CRC-32, then index: the binary searches for a hit's CRC-32 need this order.
  for (LengthWants& g : groups_) std::sort(g.wants.begin(), g.wants.end());
}

// A regular file shorter than a window ends that window's targets before
// any byte is read, as a single run ends; the rest scan on without them.
void Targets::fail_too_short() {
  const auto regular = common::regular_file_length(source_.file);
  if (!regular) return;
  // Lengths rise, so the ones too long are at the back, and popping them leaves the other groups'
  // indexes as they were. With 100 bytes and lengths 50, 100 and 200, just 200 goes. fail_group()
  // reads the group's wants, so it runs before the pop.
  while (!groups_.empty() && groups_.back().len > *regular) {
    fail_group(groups_.size() - 1, initial_block_failure(source_, common::unexpected_eof()));
    groups_.pop_back();
  }
}

void Targets::fail_group(std::size_t group, const ScanFailure& failure) {
  std::vector<std::uint32_t> indexes;
  for (const auto& [crc, index] : groups_[group].wants) indexes.push_back(index);
  // wants is in CRC-32 order; this puts the failure lines back in the order given.
  std::sort(indexes.begin(), indexes.end());
  for (const std::uint32_t index : indexes) stop(index, failure);
}

void Targets::ended(const SlidesEnd& end) {
  switch (end.kind) {
    case SlidesEnd::Complete:
    case SlidesEnd::SourceEnded: return stop_all_unstarted(common::unexpected_eof(), end.started);
    case SlidesEnd::Stopped: return;
    case SlidesEnd::ReadFailed: return stop_all_on_read(*end.read_error, end.started);
    case SlidesEnd::Failed: return stop_all(*end.failure);
  }
}

void Targets::add_targets(const LengthWants& group, const Hit& hit) {
  const auto& wants = group.wants;
  // Index 0 is the lowest, so the search lands on the first pair with this CRC-32. For wants
  // (5,2), (7,0), (7,3) and CRC-32 7 it lands on (7,0), and the loop takes targets 0 and 3.
  auto it = std::lower_bound(wants.begin(), wants.end(), std::pair{hit.crc, std::uint32_t{0}});
  for (; it != wants.end() && it->first == hit.crc; ++it) {
    if (!states_[it->second].stopped) matched_.emplace_back(it->second, hit.entering);
  }
}

void Targets::check(std::uint32_t index, std::uint64_t offset, const WindowBytes& window,
                    std::uint8_t entering) {
  State& state = states_[index];
  // Callers may have gathered this index before an earlier check stopped the target, perhaps
  // through stop_all().
  if (state.stopped) return;
  if (!state.candidates) {
    state.candidates =
        std::make_unique<Candidates>(source_, targets_[index].target, *output_, targets_[index].prefix,
                                     counts_.empty() ? nullptr : &counts_[index]);
  }
  if (auto failure = state.candidates->check_candidate(offset, window, entering)) {
    // Standard output is every target's: all stop with it.
    if (auto out_failure = output_->flush()) return stop_all(*out_failure);
    stop(index, *failure);
  }
}

void Targets::check_zeros(std::uint64_t from, std::uint64_t to, std::uint64_t origin) {
  std::vector<std::uint32_t> zero_targets;
  for (const LengthWants& g : groups_) {
    if (origin + g.len > from) continue;
    // Computed from the length alone, with no zeros read.
    const crc32::Crc zeros_crc = crc32::extend_by_zeros(crc32::Crc{0}, g.len);
    for (const auto& [crc, index] : g.wants) {
      if (crc == zeros_crc && !states_[index].stopped) zero_targets.push_back(index);
    }
  }
  // Gathered length by length, so sorted again into the order given.
  std::sort(zero_targets.begin(), zero_targets.end());
  for (std::uint64_t last = from; !zero_targets.empty() && last < to; ++last) {
    const std::size_t running = running_;
    for (const std::uint32_t index : zero_targets) {
      const std::uint64_t len = targets_[index].target.missing_len;
      // last is the window's own last byte: last 9 and len 4 give offset 6, for bytes 6 to 9.
      check(index, last + 1 - len, WindowBytes{{}, true, last + 1 - len, len, seen_constant(0)}, 0);
    }
    // Erased after the loop over zero_targets, since erasing inside it would invalidate its
    // iterators.
    if (running_ != running) {
      std::erase_if(zero_targets, [&](std::uint32_t index) { return states_[index].stopped; });
    }
  }
}

bool Targets::skipped(std::uint64_t first, std::uint64_t last) {
  if (auto failure = output_->flush()) {
    stop_all(*failure);
    return false;
  }
  if (progress_) progress_->erase();
  err_ << "Skipped unreadable bytes " << first << '-' << last << " of source_file "
       << common::quoted(source_.path) << '\n'
       << std::flush;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (!states_[i].stopped) ++counts_[i].skipped;
  }
  return running();
}

void Targets::stop(std::uint32_t index, const ScanFailure& failure) {
  State& state = states_[index];
  // The first failure wins: a later one neither writes a second line nor lowers running_ again.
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

void Targets::stop_all(const ScanFailure& failure) {
  for (std::uint32_t i = 0; i < states_.size(); ++i) stop(i, failure);
}

// started: for each length, whether its first window was read.
void Targets::stop_all_on_read(const common::IoError& io, const std::vector<bool>& started) {
  for (std::uint32_t i = 0; i < states_.size(); ++i) {
    // Tested before started is indexed: a length dropped by fail_too_short() is no longer in
    // groups_, and group_of() would give an index past the last group.
    if (states_[i].stopped) continue;
    stop(i, started[group_of(i)] ? read_failure(source_, io) : initial_block_failure(source_, io));
  }
}

// The targets whose first window the source did not hold, failed as a
// single run fails them.
void Targets::stop_all_unstarted(const common::IoError& io, const std::vector<bool>& started) {
  for (std::uint32_t i = 0; i < states_.size(); ++i) {
    if (!states_[i].stopped && !started[group_of(i)]) stop(i, initial_block_failure(source_, io));
  }
}

// len must be one of groups_: for another length this gives the next longer group, or
// groups_.size() when there is none.
std::size_t Targets::group_of_len(std::uint64_t len) const {
  return static_cast<std::size_t>(
      std::lower_bound(groups_.begin(), groups_.end(), len,
                       [](const LengthWants& g, std::uint64_t l) { return g.len < l; }) -
      groups_.begin());
}

std::vector<bool> Targets::finish() {
  // The last lines, after the last wait: standard output that fails them
  // fails every target still scanning, as it would have at a wait.
  if (auto failure = output_->flush()) stop_all(*failure);
  if (progress_) progress_->erase();
  std::vector<bool> ended(states_.size());
  // True says that the target did not fail, not that a match was found for it.
  for (std::size_t i = 0; i < states_.size(); ++i) ended[i] = !states_[i].stopped;
  return ended;
}

}  // namespace gapseek
