#pragma once

// gapseek's exit statuses, each named once, for every driver and main.cc.
// A signal that ends a run gives 128 + its number, by the shell's rule, and
// has no name here.

namespace gapseek {

// The source was read to its end (a run without one: its Need line was
// written), matches or not.
inline constexpr int EXIT_OK = 0;
// A setup error, a failure of the scan, or of standard output.
inline constexpr int EXIT_FAILED = 1;

}  // namespace gapseek
