// gapseek's entry: the argument vector in, the exit status out.

#include "run.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported,
  // instead of the signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // Fully buffered: the scan flushes its lines itself, at the end of each
  // block and before anything that may wait, not once a line.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  const std::vector<std::string_view> args(argv, argv + argc);
  return gapseek::run(args, std::cout, std::cerr);
}
