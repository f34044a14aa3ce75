#include "crcmend/src/args.h"

#include <algorithm>

#include "common/text.h"

namespace crcmend {

std::uint64_t default_max_candidates(std::uint64_t file_len) {
  return std::max<std::uint64_t>(1000, (std::uint64_t{1} << 37) / std::max<std::uint64_t>(file_len, 1));
}

namespace {

CommandLine of_kind(CommandLine::Kind kind, std::string message = {}) {
  CommandLine command;
  command.kind = kind;
  command.message = std::move(message);
  return command;
}

CommandLine usage(std::string message) { return of_kind(CommandLine::Usage, std::move(message)); }

// An option's value, from "--name=value" or the argument after "--name".
std::optional<std::string_view> option_value(std::span<const std::string_view> args, std::size_t& i,
                                             std::string_view name) {
  const std::string_view arg = args[i];
  if (arg == name) {
    if (i + 1 == args.size()) return std::nullopt;
    return args[++i];
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  return std::nullopt;
}

bool names_option(std::string_view arg, std::string_view name) {
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

std::optional<CommandLine> set_positionals(CommandLine& command, const std::vector<std::string_view>& rest) {
  if (rest.size() < 3 || rest.size() > 5) return usage("expected FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]");
  command.file = std::string(rest[0]);
  const auto size = common::parse_unsigned(rest[1], 10, UINT64_MAX);
  if (size.failure) return usage("bad TARGET_SIZE " + common::quoted(rest[1]));
  command.target_size = size.value;
  const auto crc = common::parse_unsigned(rest[2], 16, UINT32_MAX);
  if (crc.failure) return usage("bad TARGET_CRC " + common::quoted(rest[2]));
  command.target_crc = static_cast<std::uint32_t>(crc.value);
  if (rest.size() == 5) {
    command.target_digest = digest::parse_hex(rest[4]);
    if (!command.target_digest) return usage("bad TARGET_DIGEST " + common::quoted(rest[4]));
  }
  if (rest.size() >= 4 && !(rest[3].empty() && command.target_digest)) command.outfile = std::string(rest[3]);
  return std::nullopt;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine command;
  std::vector<std::string_view> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--help" || arg == "-h") return of_kind(CommandLine::Help);
    if (arg == "--version" || arg == "-V") return of_kind(CommandLine::Version);
    if (names_option(arg, "--max-flips")) {
      const auto value = option_value(args, i, "--max-flips");
      const auto parsed = common::parse_unsigned(value.value_or(""), 10, 3);
      if (!value || parsed.failure || parsed.value == 0) {
        return usage("--max-flips takes 1, 2 or 3, not " + common::quoted(value.value_or("")));
      }
      command.max_flips = static_cast<unsigned>(parsed.value);
    } else if (names_option(arg, "--max-candidates")) {
      const auto value = option_value(args, i, "--max-candidates");
      const auto parsed = common::parse_unsigned(value.value_or(""), 10, UINT64_MAX);
      if (!value || parsed.failure || parsed.value == 0) {
        return usage("--max-candidates takes a whole number from 1 up, not " + common::quoted(value.value_or("")));
      }
      command.max_candidates = parsed.value;
    } else {
      return usage("unknown option " + common::quoted(arg));
    }
  }
  if (auto error = set_positionals(command, positionals)) return std::move(*error);
  return command;
}

}  // namespace crcmend
