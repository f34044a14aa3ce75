/*
 * Reports a broken condition on stderr, then aborts.
 */
#include "common/check.h"

#include <cstdio>
#include <cstdlib>

namespace common {

void assertion_failed(std::string_view condition) {
  // A string_view need not be null-terminated, so precision bounds it.
  std::fprintf(stderr, "assertion failed: %.*s\n", static_cast<int>(condition.size()),
               condition.data());
  std::abort();
}

}  // namespace common
