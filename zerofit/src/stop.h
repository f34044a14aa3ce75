#pragma once

// A fatal stop as a value. Each step of a run returns one instead of going
// on, its caller passes it up unchanged, and run() alone reports it and ends
// the run with EXIT_FATAL (run.h). Nothing is left to clean up on the way:
// replace_file removes its own temporary file before it returns an error.

#include <optional>
#include <string>
#include <string_view>

namespace zerofit {

struct Stop {
  // The one line for standard error, without its line feed. Nothing for a
  // reader of standard output that went away: the run ends without a word,
  // as the signal that reader's going usually ends it.
  std::optional<std::string> line;

  // The four shapes of the line, and the stop without one. Constant work
  // beyond copying the text.
  // "message"
  [[nodiscard]] static Stop message(std::string_view text);
  // "message: description", the description an error's record form or why
  // a number was refused.
  [[nodiscard]] static Stop message(std::string_view text, std::string_view description);
  // The description alone: how a write of the output image failed.
  [[nodiscard]] static Stop description(std::string_view description);
  // "assertion failed: condition", for an internal condition that broke.
  [[nodiscard]] static Stop assertion(std::string_view condition);
  [[nodiscard]] static Stop quietly();
};

}  // namespace zerofit
