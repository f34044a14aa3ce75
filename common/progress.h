#pragma once

// A progress line for long runs: shown on standard error only when it is a
// terminal, only once a run has taken about a second, rewritten in place,
// and erased before anything else is written, at the end, and when a signal
// ends the run. Scripts and pipes never see it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace common {

// "scanned 1.5 GiB of 8.0 GiB (18%), 2.1 GiB/s, 4 s left", or without a
// total "scanned 1.5 GiB, 2.1 GiB/s".
[[nodiscard]] std::string progress_text(std::uint64_t done, std::optional<std::uint64_t> total,
                                        double seconds);

class Progress {
 public:
  // On fd, when it is a terminal; total, when the size is known.
  Progress(int fd, std::optional<std::uint64_t> total);
  ~Progress() { erase(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done bytes so far: drawn when the run has lasted a second, at most four
  // times a second.
  void update(std::uint64_t done);
  // Clears the line, if it is shown, so the next line starts clean.
  void erase();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FIRST{1000}, EVERY{250};

  int fd_;
  bool enabled_;
  std::optional<std::uint64_t> total_;
  Clock::time_point start_ = Clock::now(), last_{};
  bool shown_ = false;
};

}  // namespace common
