// zerofit's entry: the argument vector in, the exit status out.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/memory_backstop.h"
#include "zerofit/src/run.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG and is reported,
  // instead of the signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // Memory that runs out where no step of the run reports it (the buffer
  // and the argument vector below, first of all) is a fatal stop too.
  common::install_memory_backstop(zerofit::EXIT_FATAL, "couldn't allocate memory: Kind(OutOfMemory)");
  // Standard output through the stream's own buffer, not the C library's:
  // a line-buffered FILE drops a line whose write fails and reports success,
  // so a disk that fills after the first line would lose lines unseen. The
  // sweep flushes each line itself, so results still reach a pipe at once.
  // The buffer is the one std::ios::sync_with_stdio(false) would give
  // std::cout, made here: that call cannot fail without leaving std::cout
  // broken, this one fails before anything is written.
  std::optional<__gnu_cxx::stdio_filebuf<char>> out_buffer;
  try {
    out_buffer.emplace(stdout, std::ios::out);
  } catch (const std::bad_alloc&) {
    return common::memory_ran_out();
  }
  std::ostream out(&*out_buffer);
  common::set_memory_backstop_out(&out);
  try {
    const std::vector<std::string_view> args(argv, argv + argc);
    return zerofit::run(args, out, std::cerr, STDERR_FILENO);
  } catch (const std::bad_alloc&) {
    return common::memory_ran_out();
  }
}
