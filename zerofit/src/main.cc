// zerofit's entry: the argument vector in, the exit status out.

#include "run.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported,
  // instead of the signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // Standard output through the stream's own buffer, not the C library's:
  // a line-buffered FILE drops a line whose write fails and reports success,
  // so a disk that fills after the first line would lose lines unseen. The
  // sweep flushes each line itself, so results still reach a pipe at once.
  std::ios::sync_with_stdio(false);
  const std::vector<std::string_view> args(argv, argv + argc);
  return zerofit::run(args, std::cout, std::cerr, STDERR_FILENO);
}
