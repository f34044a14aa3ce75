#pragma once

// A progress line for long runs: shown on standard error only when it is a
// terminal, only once a run has taken about a second, rewritten in place,
// and erased before anything else is written, at the end, and when a signal
// ends the run. Scripts and pipes never see it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/read_file.h"

namespace common {

// Where a file holds data: [begin, end) ranges in order, holes between and
// around them.
using DataRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The bytes of data in [from, to). Linear in the ranges, no allocation.
[[nodiscard]] std::uint64_t data_in(const DataRanges& data, std::uint64_t from, std::uint64_t to);

// "scanned 1.5 GiB of 8.0 GiB (18%), 2.1 GiB/s, 4 s left", or without a
// total "scanned 1.5 GiB, 2.1 GiB/s"; done is the position reached. With
// the source's data (and a total), the holes stepped over unread count for
// no time: the rate is of the data before done, the time left that of the
// data after it.
[[nodiscard]] std::string progress_text(std::uint64_t done, std::optional<std::uint64_t> total,
                                        double seconds, const DataRanges* data = nullptr);

// The same line where the done bytes are not one stretch from the start
// (threads each over a part of the source, holes jumped counted as
// covered): data_done of them are the source's data. With data (and a
// total), the rate is of data_done and the time left that of the rest of
// the data; without, holes count as data. Linear in the ranges.
[[nodiscard]] std::string progress_text(std::uint64_t done, std::optional<std::uint64_t> total,
                                        double seconds, const DataRanges* data,
                                        std::uint64_t data_done);

class Progress {
 public:
  // On fd, when it is a terminal; total, when the size is known. Given the
  // source, its data is listed once (on a terminal only, and only up to
  // DATA_RANGES_MAX ranges), so that the time left follows the data still
  // to read: read in order, update(done) is given positions in it; read by
  // threads, update(done, data_done).
  Progress(int fd, std::optional<std::uint64_t> total, const Fd* source = nullptr);
  ~Progress() { erase(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done bytes so far: drawn when the run has lasted a second, at most four
  // times a second.
  void update(std::uint64_t done);
  // The same for done bytes covered anywhere in the source, data_done of
  // them its data as counted by data().
  void update(std::uint64_t done, std::uint64_t data_done);
  // The source's data as listed, which threads count what they cover by
  // (data_in, once a block); read-only, so shared with them as it is.
  // Nothing when not listed (not a terminal, too many ranges): threads then
  // count nothing, and holes count as data.
  [[nodiscard]] const DataRanges* data() const { return data_ ? &*data_ : nullptr; }
  // Clears the line, if it is shown, so the next line starts clean.
  void erase();

  // More ranges than this (a file fragmented to the extreme) are not
  // listed: the estimate then counts holes as data, as it must for a
  // device or a pipe.
  static constexpr std::size_t DATA_RANGES_MAX = 4096;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FIRST{1000}, EVERY{250};

  // The seconds the run has lasted when the line is due; nothing when not.
  std::optional<double> due();
  void draw(const std::string& text);

  int fd_;
  bool enabled_;
  std::optional<std::uint64_t> total_;
  std::optional<DataRanges> data_;
  Clock::time_point start_ = Clock::now(), last_{};
  bool shown_ = false;
};

}  // namespace common
