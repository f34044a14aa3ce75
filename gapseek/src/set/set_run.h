#pragma once

// A set repaired from its listing in one run: every file the listing names
// looked up in a directory of copies; each copy that is right left alone,
// each shorter one sought in the source at both ends, each of the right
// size or longer mended from its CRC-32 alone, each missing one sought
// whole; the source read once for all of them; only what a digest confirms
// written; then one report.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "gapseek/src/scan/tuning.h"

namespace gapseek {

inline constexpr std::string_view SET_OPTION = "--set";

// A set run's statuses beside EXIT_OK and EXIT_FAILED: a command line it
// cannot take, and files left that are neither right nor repaired.
inline constexpr int EXIT_SET_USAGE = 2;
inline constexpr int EXIT_SET_INCOMPLETE = 3;

inline constexpr std::string_view SET_USAGE_TEXT =
    "Usage:\n"
    "  gapseek --set [--skip-unreadable] [--digests FILE]... [--json]\n"
    "        [--accept-crc-only] [--max-flips 1|2|3]\n"
    "        <listing> <copies_dir> <source_file> [<out_dir>]\n";

// A set run's command line: its options anywhere before "--", in either
// form (--digests FILE, --digests=FILE), and four or five positional
// arguments, --set among them.
struct SetCommand {
  std::vector<std::string> digests;  // --digests, in order
  bool json = false;
  bool accept_crc_only = false;
  bool skip_unreadable = false;  // the source read past its bad sectors, as a single run with the option
  // --max-flips: the most bits flipped apart a copy of the right size is
  // tried for. One by default: two bits take a table of the file's bits
  // and minutes for each copy of a few MiB, and a set may hold many.
  unsigned max_flips = 1;
  std::string listing, copies_dir, source;
  std::optional<std::string> out_dir;
};
// The command, or the usage error's message. args: the whole vector, the
// program's path first.
[[nodiscard]] common::Expected<SetCommand, std::string> parse_set_command(
    std::span<const std::string_view> args);

// Whether args ask for a set run: --set first, or after other options of
// a set run only.
[[nodiscard]] bool is_set_command(std::span<const std::string_view> args);

// The whole set run, to its status.
[[nodiscard]] int run_set(std::span<const std::string_view> args, const ScanTuning& tuning, std::ostream& out,
                          std::ostream& err);

}  // namespace gapseek
