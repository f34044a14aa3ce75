#pragma once

// gapseek --jobs JOBS_FILE SOURCE_FILE: every job of a jobs file
// (jobs_file.h) set up in line order as a single run sets up, then their
// Need lines, then one scan of the source for all of them (scan.h).

#include <ostream>
#include <span>
#include <string_view>

#include "gapseek/src/scan/tuning.h"

namespace gapseek {

// The option that asks for a jobs file, in a single run's place of the mode.
inline constexpr std::string_view JOBS_OPTION = "--jobs";

// args: the whole argument vector, args[1] the option. Gives the exit
// status (exit_status.h): EXIT_OK when every job's scan reached the
// source's end, EXIT_FAILED otherwise.
[[nodiscard]] int run_jobs(std::span<const std::string_view> args, const ScanTuning& tuning,
                           std::ostream& out, std::ostream& err);

}  // namespace gapseek
