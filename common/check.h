#pragma once

// An always-on check of an internal precondition. A broken one is a
// programming error: the run ends with "assertion failed: " and the condition
// as documented, whatever the build type.

#include <string_view>

namespace common {

[[noreturn]] void assertion_failed(std::string_view condition);

inline void check(bool holds, std::string_view condition) {
  if (!holds) assertion_failed(condition);
}

}  // namespace common
