#pragma once

// crcmend's command line: the options wherever they stand until "--", the
// positional arguments in order, and the numbers and digest among them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"

namespace crcmend {

// Files up to this size get three flipped bits by default.
inline constexpr std::uint64_t THREE_BITS_DEFAULT_MAX_LEN = 8192;

// The chance candidates a class may expect before it is left untried, by
// default: each hashed from its first change on costs about half the file,
// so this keeps the hashing near 64 GiB, a minute or two. At least 1000.
[[nodiscard]] std::uint64_t default_max_candidates(std::uint64_t file_len);

struct CommandLine {
  // Help and Version: the first asked for wins, whatever follows. Usage:
  // message says what was wrong.
  enum Kind { Run, Help, Version, Usage };
  Kind kind = Run;
  std::string message;  // Usage only
  // --max-flips N: the most scattered flipped bits tried, 1 to 3. Unset: 2,
  // and 3 for files up to THREE_BITS_DEFAULT_MAX_LEN.
  std::optional<unsigned> max_flips;
  std::optional<std::uint64_t> max_candidates;  // --max-candidates N, N >= 1
  std::string file;
  std::uint64_t target_size = 0;
  std::uint32_t target_crc = 0;
  std::optional<std::string> outfile;  // "" before a digest stands for none
  std::optional<digest::Digest> target_digest;
};

// args excludes the program's path. "-" alone and the empty string are
// positional, and so is everything after "--"; both option forms are
// taken, "--max-flips 3" and "--max-flips=3". Linear in the arguments.
[[nodiscard]] CommandLine parse_command_line(std::span<const std::string_view> args);

}  // namespace crcmend
