#pragma once

// Test support: a pseudo-terminal for a program's standard streams.

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

// A pseudo-terminal whose other side takes bytes as they are, with no line
// discipline (no line feed turned into carriage return and line feed).
// `theirs` goes to the program; the test reads `ours`.
struct Terminal {
  Terminal() {
    if (::openpty(&ours, &theirs, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios raw{};
    ::tcgetattr(theirs, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(theirs, TCSANOW, &raw);
  }
  ~Terminal() {
    ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int ours = -1, theirs = -1;
};

}  // namespace testing_support
