// gapseek's entry: the argument vector in, the exit status out.

#include "main.h"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // Fully buffered: the scan flushes its lines itself, at the end of each
  // block and before anything that may wait, not once a line.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  const std::vector<std::string_view> args(argv, argv + argc);
  return gapseek::run(args, std::cout, std::cerr);
}
