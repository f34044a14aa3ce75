#pragma once

// zerofit's command line: its options, wherever they stand until "--", and
// the positional arguments left in order.

#include <span>
#include <string_view>
#include <vector>

#include "zerofit/src/fill.h"

namespace zerofit {

struct CommandLine {
  // Help and Version: the first of them asked for wins, whatever follows.
  // Usage: a long option that is not one, or --fill without 00 or ff.
  enum Kind { Run, Help, Version, Usage };
  Kind kind = Run;
  Fill fill = Fill::Zeros;  // --fill 00|ff, --fill=00|ff; the last one given
  std::vector<std::string_view> positionals;
};

// args excludes the program's path. Options are -h, -V and the long ones;
// any other argument ("-", "", "-1") is positional, and so is everything
// after "--". Linear in the arguments.
[[nodiscard]] CommandLine parse_command_line(std::span<const std::string_view> args);

}  // namespace zerofit
