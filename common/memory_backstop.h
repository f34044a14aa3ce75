#pragma once

// Memory that runs out where no step of a run can say so still ends the run
// with one line and the program's failure status, never with an abort. The
// steps report what they were doing where they can; this is what is left:
// an allocation whose std::bad_alloc reaches main (the argument vector, the
// C++ library's own), one that escapes a thread or a function that may not
// throw, and one so late that the exception saying so cannot itself be made
// (the C++ runtime then ends the process through std::terminate).

#include <ostream>
#include <string_view>

namespace common {

// Installs the backstop, once, before anything is allocated that may fail:
// `line` (without its line feed; a literal, never freed) and `status` are
// what a run that ran out of memory ends with. Any other cause of
// std::terminate goes on to abort as before.
void install_memory_backstop(int status, std::string_view line);

// Standard output's stream, flushed before the line so that the lines it
// holds come first. Until it is set, nothing is flushed.
void set_memory_backstop_out(std::ostream* out);

// Writes the line to standard error, standard output flushed first, and
// gives the status to end the run with. Allocates nothing.
[[nodiscard]] int memory_ran_out();

}  // namespace common
