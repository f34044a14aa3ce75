/*
 * Formats a scan's position, rate and remaining time as one line of text and keeps that line on a
 * terminal. Each update asks due() first, so the text is built and written only when a redraw is
 * due. The constructor may walk the source once to list its data ranges, and the formatting then
 * bases speed and time left on data and not on holes. Drawing sets shown_, which both the throttle
 * and erase() consult, and the same state is passed on to the signal cleanup.
 */
#include "common/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/signal_cleanup.h"

namespace common {
namespace {

std::string amount(double bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  // Stopping at 6 keeps the index on the last unit, EiB; 1536 bytes becomes 1.5 KiB after one
  // division.
  while (bytes >= 1024 && unit < 6) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, UNITS[unit]);
  return text;
}

std::string duration(double seconds) {
  char text[32];
  // Rounded before the unit is chosen, so 59.6 gives "1 min 00 s" and not "60 s".
  const auto s = static_cast<unsigned long long>(seconds + 0.5);
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llu s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%llu min %02llu s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu h %02llu min", s / 3600, s / 60 % 60);
  }
  return text;
}

// Writes all of text to fd; a terminal that fails is not worth a word.
void put(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint64_t data_in(const DataRanges& data, std::uint64_t from, std::uint64_t to) {
  std::uint64_t n = 0;
  for (const auto& [begin, end] : data) {
    // Ranges outside the window give b >= e and are skipped, as the unsigned e - b would wrap. For
    // [10, 20) and a window of [15, 40), 5 bytes count.
    const std::uint64_t b = std::max(begin, from), e = std::min(end, to);
    if (b < e) n += e - b;
  }
  return n;
}

std::string progress_text(std::uint64_t done, std::optional<std::uint64_t> total, double seconds,
                          const DataRanges* data) {
  return progress_text(done, total, seconds, data, data ? data_in(*data, 0, done) : 0);
}

std::string progress_text(std::uint64_t done, std::optional<std::uint64_t> total, double seconds,
                          const DataRanges* data, std::uint64_t data_done) {
  std::string text = "scanned " + amount(static_cast<double>(done));
  if (total && *total != 0) {
    text += " of " + amount(static_cast<double>(*total));
    // Rounded down, so 100% appears only once done reaches the total.
    text += " (" + std::to_string(done >= *total ? 100 : done * 100 / *total) + "%)";
  }
  if (seconds > 0) {
    // Time goes to the data read; holes are stepped over in no time.
    const bool by_data = data && total;
    const std::uint64_t read = by_data ? data_done : done;
    const double rate = static_cast<double>(read) / seconds;
    text += ", " + amount(rate) + "/s";
    if (total && rate > 0 && done < *total) {
      const std::uint64_t data_len = by_data ? data_in(*data, 0, *total) : 0;
      // The min keeps the subtraction from wrapping. With 2 GiB of data in an 8 GiB file and 1 GiB
      // of it read in 4 s, 1 GiB is left at 256 MiB/s: 4 s.
      const std::uint64_t left = by_data ? data_len - std::min(data_done, data_len) : *total - done;
      text += ", " + duration(static_cast<double>(left) / rate) + " left";
    }
  }
  return text;
}

namespace {

// The file's data up to end, in order; nothing where it has more than max
// ranges or cannot be walked.
std::optional<DataRanges> list_data(const Fd& file, std::uint64_t end, std::size_t max) {
  DataRanges data;
  for (std::uint64_t at = 0; at < end;) {
    const auto extent = next_extent(file, at, end);
    if (!extent) return std::nullopt;
    if (extent->data_begin == extent->data_end) break;
    // Tested before adding, so exactly max ranges still succeed and one more drops the whole list.
    if (data.size() == max) return std::nullopt;
    data.emplace_back(extent->data_begin, std::min(extent->data_end, end));
    at = extent->data_end;
  }
  return data;
}

}  // namespace

Progress::Progress(int fd, std::optional<std::uint64_t> total, const Fd* source)
    : fd_(fd), enabled_(::isatty(fd) == 1), total_(total) {
  if (enabled_ && total_ && source) data_ = list_data(*source, *total_, DATA_RANGES_MAX);
}

std::optional<double> Progress::due() {
  if (!enabled_) return std::nullopt;
  const auto now = Clock::now();
  // last_ counts only while a line is shown, so after erase() the next update may redraw at once.
  if (now - start_ < FIRST || (shown_ && now - last_ < EVERY)) return std::nullopt;
  last_ = now;
  return std::chrono::duration<double>(now - start_).count();
}

void Progress::draw(const std::string& text) {
  shown_ = true;
  // Set before the write, so a signal arriving between the two still finds the line registered.
  set_progress_shown(fd_);  // from now on a signal that ends the run erases it
  // Back to the start of the line, the text, and the rest of the line cleared.
  put(fd_, "\r" + text + "\x1b[K");
}

void Progress::update(std::uint64_t done) {
  if (const auto seconds = due()) draw(progress_text(done, total_, *seconds, data()));
}

void Progress::update(std::uint64_t done, std::uint64_t data_done) {
  if (const auto seconds = due()) draw(progress_text(done, total_, *seconds, data(), data_done));
}

void Progress::erase() {
  // Makes repeated calls harmless, including the destructor's after an explicit erase.
  if (!shown_) return;
  put(fd_, "\r\x1b[K");
  shown_ = false;
  set_progress_shown(-1);
}

}  // namespace common
