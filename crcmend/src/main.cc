// crcmend's entry: the argument vector in, the exit status out.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>
#include <string_view>
#include <vector>

#include "common/memory_backstop.h"
#include "crcmend/src/run.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported,
  // instead of the signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // Fully buffered: the run flushes each line itself.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // Memory that runs out where no step reports it (the argument vector
  // below, a list of candidates) ends the run as any failure does.
  common::install_memory_backstop(crcmend::EXIT_FAILED, "error allocating memory: Kind(OutOfMemory)");
  common::set_memory_backstop_out(&std::cout);
  try {
    const std::vector<std::string_view> args(argv, argv + argc);
    return crcmend::run(args, std::cout, std::cerr, STDERR_FILENO);
  } catch (const std::bad_alloc&) {
    return common::memory_ran_out();
  }
}
