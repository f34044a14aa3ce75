/*
 * Sorts the arguments into options and positionals in one pass, then completes a CommandLine in a
 * fixed order: conflicts between options, then the positionals, then the --bad ranges, which need
 * the target size. The helpers that can refuse return an optional CommandLine, where nothing means
 * go on and a value is the finished Usage answer to hand back. Two smaller functions choose the
 * scan kernel from a text value and the default candidate limit from the file length.
 */
#include "crcmend/src/args.h"

#include <algorithm>

#include "common/text.h"

namespace crcmend {

// The name is looked up before support is asked, so a misspelt name and a kernel this processor
// lacks get different messages.
common::Expected<crc32::Kernel, std::string> slide_kernel(const char* value) {
  if (value == nullptr) return crc32::fastest_kernel();
  const std::string name(KERNEL_ENV);
  const auto kernel = crc32::kernel_named(value);
  if (!kernel) return name + " must be serial, portable, avx512 or gfni, not " + common::quoted(value);
  if (!crc32::kernel_supported(*kernel)) {
    return name + " asks for " + common::quoted(value) + ", which this processor cannot run";
  }
  return *kernel;
}

// 2^37 divided by the length: a 1 MiB file gets 2^17 = 131072, and above about 137 MB the floor of
// 1000 holds. The inner max keeps an empty file from dividing by zero.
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
    // Moves the caller's index onto the value, so that its loop does not read it again as an
    // argument of its own. The value may itself begin with a dash.
    return args[++i];
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  return std::nullopt;
}

// The character after the name must be '=', so --badly is not taken for --bad and ends as an
// unknown option.
bool names_option(std::string_view arg, std::string_view name) {
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// "4096", "0x1000": decimal, or hexadecimal after 0x as ddrescue's
// mapfiles write it.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const auto parsed = common::parse_unsigned(hex ? text.substr(2) : text, hex ? 16 : 10, UINT64_MAX);
  if (parsed.failure) return std::nullopt;
  return parsed.value;
}

std::optional<ByteRange> parse_range(std::string_view text) {
  const auto plus = text.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  const auto offset = parse_number(text.substr(0, plus)), len = parse_number(text.substr(plus + 1));
  // The last test keeps offset + len from wrapping, which merged and check_bad rely on when they
  // add the two.
  if (!offset || !len || *len == 0 || *len > UINT64_MAX - *offset) return std::nullopt;
  return ByteRange{*offset, *len};
}

// The ranges by offset, those that overlap or touch made one.
std::vector<ByteRange> merged(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    if (!out.empty() && r.offset <= out.back().offset + out.back().len) {
      // The larger end is kept, since a range may lie wholly inside the one before: 16+4 then 17+1
      // gives max(20, 18) - 16, still 4.
      out.back().len = std::max(out.back().offset + out.back().len, r.offset + r.len) - out.back().offset;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Needs target_size already set. Bounds are checked on the ranges as given, so the message names a
// single option's range; bytes are counted after merging, so one named twice counts once.
std::optional<CommandLine> check_bad(CommandLine& command, const std::vector<ByteRange>& given) {
  for (const ByteRange& r : given) {
    if (r.offset + r.len > command.target_size) {
      return usage("--bad " + std::to_string(r.offset) + "+" + std::to_string(r.len) + " reaches past TARGET_SIZE " +
                   std::to_string(command.target_size));
    }
  }
  command.bad = merged(given);
  std::uint64_t bytes = 0;  // no overflow: disjoint ranges within TARGET_SIZE
  for (const ByteRange& r : command.bad) bytes += r.len;
  if (bytes > MAX_BAD_BITS / 8) {
    return usage("--bad covers " + std::to_string(bytes) + " bytes in all, more than " + std::to_string(MAX_BAD_BITS / 8) +
                 " (" + std::to_string(MAX_BAD_BITS) + " bits)");
  }
  return std::nullopt;
}

std::optional<CommandLine> set_positionals(CommandLine& command, std::vector<std::string_view> rest, bool dumps) {
  static constexpr std::string_view EXPECTED_DUMPS =
      "expected FILE1 FILE2 [FILE3 ...] TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]";
  if (dumps) {
    std::size_t size_at = 2;
    while (size_at < rest.size() && common::parse_unsigned(rest[size_at], 10, UINT64_MAX).failure) ++size_at;
    // From TARGET_SIZE on, two to four arguments must remain. With fewer than two arguments in all
    // the subtraction wraps to a huge number, which the upper bound refuses.
    if (size_at == rest.size() || rest.size() - size_at < 2 || rest.size() - size_at > 4) return usage(std::string(EXPECTED_DUMPS));
    command.dumps.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size_at));
    // Leaves the last dump in the place of FILE, so the indices below serve both forms: a b c.bin
    // 100 ff has size_at 3, loses two entries and becomes c.bin 100 ff.
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size_at) - 1);
  }
  if (rest.size() < 3 || rest.size() > 5) return usage("expected FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]");
  if (!dumps) command.file = std::string(rest[0]);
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
  // Must follow the digest's parsing: an empty name is dropped only when a digest came after it.
  if (rest.size() >= 4 && !(rest[3].empty() && command.target_digest)) command.outfile = std::string(rest[3]);
  return std::nullopt;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine command;
  std::vector<std::string_view> positionals;
  std::vector<ByteRange> bad;
  bool dumps = false;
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
    // Returns before the positionals are counted, so --help needs no other argument; a bad option
    // standing earlier has already been refused.
    if (arg == "--help" || arg == "-h") return of_kind(CommandLine::Help);
    if (arg == "--version" || arg == "-V") return of_kind(CommandLine::Version);
    if (names_option(arg, "--max-flips")) {
      const auto value = option_value(args, i, "--max-flips");
      // The limit refuses 4 and up, while zero needs its own test. A repeated option overwrites
      // the earlier value.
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
    } else if (names_option(arg, "--bad")) {
      const auto value = option_value(args, i, "--bad");
      const auto range = parse_range(value.value_or(""));
      if (!value || !range) {
        return usage("--bad takes OFFSET+LENGTH (decimal, or hexadecimal after 0x; LENGTH from 1), not " +
                     common::quoted(value.value_or("")));
      }
      // Only collected here: TARGET_SIZE may stand later on the line, so the bounds wait until the
      // positionals are read.
      bad.push_back(*range);
    } else if (arg == "--dumps") {
      dumps = true;
    } else {
      return usage("unknown option " + common::quoted(arg));
    }
  }
  // Checked after the loop, since --dumps may stand before or after the option it excludes.
  if (dumps && !bad.empty()) return usage("--bad is not taken with --dumps");
  if (dumps && command.max_flips) return usage("--max-flips is not taken with --dumps");
  if (auto error = set_positionals(command, std::move(positionals), dumps)) return std::move(*error);
  if (auto error = check_bad(command, bad)) return std::move(*error);
  return command;
}

}  // namespace crcmend
