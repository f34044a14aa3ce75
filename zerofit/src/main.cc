// zerofit's entry: the argument vector in, the exit status out.

#include "main.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported,
  // instead of the signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // Results reach a pipe at each line end, not when a block fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string_view> args(argv, argv + argc);
  return zerofit::run(args, std::cout, std::cerr);
}
