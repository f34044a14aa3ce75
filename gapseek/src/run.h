#pragma once

// gapseek: repairs a copy of a file that lacks its start or its end, given the
// complete file's size and CRC-32, by finding the missing bytes in a source.
// The run driver: every setup step in its fixed order, then the Need line,
// then the scan of the source.

#include <ostream>
#include <span>
#include <string_view>

namespace gapseek {

// The whole program: arguments (entry 0 the program's path) to exit status,
// EXIT_OK or EXIT_FAILED (exit_status.h). Reads GAPSEEK_THREADS and
// REPAIR_SLIDE_KERNEL; the progress line, when standard error is a
// terminal, is drawn there.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace gapseek
