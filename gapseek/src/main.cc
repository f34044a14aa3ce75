// gapseek's entry: the argument vector in, the exit status out.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "common/memory_backstop.h"
#include "gapseek/src/exit_status.h"
#include "gapseek/src/run.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported,
  // instead of the signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // Fully buffered: the scan flushes its lines itself, at the end of each
  // block and before anything that may wait, not once a line.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // Memory that runs out where no step of the run reports it (the argument
  // vector below, first of all) ends the run as any failure does.
  common::install_memory_backstop(gapseek::EXIT_FAILED, "Error allocating memory: Kind(OutOfMemory)");
  common::set_memory_backstop_out(&std::cout);
  try {
    const std::vector<std::string_view> args(argv, argv + argc);
    return gapseek::run(args, std::cout, std::cerr);
  } catch (const std::bad_alloc&) {
    return common::memory_ran_out();
  }
}
