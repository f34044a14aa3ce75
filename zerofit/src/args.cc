#include "zerofit/src/args.h"

namespace zerofit {

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      command.positionals.insert(command.positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      command.positionals.push_back(arg);
      continue;
    }
    if (arg == "--help" || arg == "-h") return {CommandLine::Help, command.fill, {}};
    if (arg == "--version" || arg == "-V") return {CommandLine::Version, command.fill, {}};
    // Any other short form ("-1", "-x") stays an argument, as it always
    // was: a size or a CRC-32 given as "-1" keeps its own message.
    if (!arg.starts_with("--")) {
      command.positionals.push_back(arg);
      continue;
    }
    std::optional<Fill> fill;
    if (arg == "--fill" && i + 1 < args.size()) {
      fill = parse_fill(args[++i]);
    } else if (arg.starts_with("--fill=")) {
      fill = parse_fill(arg.substr(7));
    }
    if (!fill) return {CommandLine::Usage, command.fill, {}};
    command.fill = *fill;
  }
  return command;
}

}  // namespace zerofit
