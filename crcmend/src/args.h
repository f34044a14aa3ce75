#pragma once

// crcmend's command line: the options wherever they stand until "--", the
// positional arguments in order, and the numbers and digest among them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "crc32/slide.h"
#include "digest/digest.h"

namespace crcmend {

// Files up to this size get three flipped bits by default.
inline constexpr std::uint64_t THREE_BITS_DEFAULT_MAX_LEN = 8192;

// The chance candidates a class may expect before it is left untried, by
// default: each hashed from its first change on costs about half the file,
// so this keeps the hashing near 64 GiB, a minute or two. At least 1000.
[[nodiscard]] std::uint64_t default_max_candidates(std::uint64_t file_len);

// At most this many unknown bits in all for --bad: the linear system of
// the CRC's 32 equations has one solution, or a few, up to there.
inline constexpr std::uint64_t MAX_BAD_BITS = 32;

// Bytes [offset, offset + len).
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const ByteRange&) const = default;
};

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
  // --bad OFFSET+LENGTH, repeatable: merged where they overlap or touch, by
  // offset, within TARGET_SIZE, MAX_BAD_BITS in all.
  std::vector<ByteRange> bad;
  // --dumps: the dumps, two or more, in the place of FILE (then empty).
  std::vector<std::string> dumps;
  std::string file;
  std::uint64_t target_size = 0;
  std::uint32_t target_crc = 0;
  std::optional<std::string> outfile;  // "" before a digest stands for none
  std::optional<digest::Digest> target_digest;
};

// Set to a kernel's name, forces that kernel on the cut's scan, as it does
// on gapseek's, so that tests take the path a processor without AVX-512
// takes. A testing aid only: unset, it changes nothing.
inline constexpr const char* KERNEL_ENV = "REPAIR_SLIDE_KERNEL";

// The kernel KERNEL_ENV names (value: its text, or nothing when unset),
// else the fastest this processor runs; or the line saying why not: a name
// of no kernel, or of one this processor cannot run, for a test that
// forced a kernel must not pass on another one.
[[nodiscard]] common::Expected<crc32::Kernel, std::string> slide_kernel(const char* value);

// args excludes the program's path. "-" alone and the empty string are
// positional, and so is everything after "--"; both option forms are
// taken, "--max-flips 3" and "--max-flips=3". With --dumps, the dumps are
// the positional arguments before the first from the third on that is a
// decimal number, TARGET_SIZE (a dump named so is given as ./123). Linear
// in the arguments, but for the merging of --bad ranges.
[[nodiscard]] CommandLine parse_command_line(std::span<const std::string_view> args);

}  // namespace crcmend
