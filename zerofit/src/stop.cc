/*
 * Builds the Stop values that a run's steps return; each text is copied into an owned string, so
 * the views passed in may die after the call.
 */
#include "zerofit/src/stop.h"

namespace zerofit {

Stop Stop::message(std::string_view text) { return Stop{std::string(text)}; }

Stop Stop::message(std::string_view text, std::string_view description) {
  return Stop{std::string(text) + ": " + std::string(description)};
}

Stop Stop::description(std::string_view description) { return Stop{std::string(description)}; }

Stop Stop::assertion(std::string_view condition) {
  return Stop{"assertion failed: " + std::string(condition)};
}

// Not an empty string, for which report() would still write a blank line.
Stop Stop::quietly() { return Stop{std::nullopt}; }

}  // namespace zerofit
