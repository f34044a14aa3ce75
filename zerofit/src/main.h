#pragma once

// zerofit: puts content that sits at the wrong offset inside zero fill back
// where a target size and CRC-32 say it belongs.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crc32/crc32.h"
#include "read_file.h"

namespace zerofit {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_FATAL = 101;

inline constexpr std::string_view USAGE_TEXT =
    "Usage: zerofit infile target_size target_crc [outfile]\n"
    "\n"
    "target_crc is hexadecimal, target_size is decimal.\n"
    "Example: zerofit in.bin 123400 326fbb3c out.bin\n";

// A fatal stop: its one line (without the line feed) goes to standard error
// and the run ends with EXIT_FATAL. Thrown, so that everything on the way
// out, a half-written temporary file included, is cleaned up first.
struct FatalStop {
  std::string line;
  bool quiet = false;  // a closed pipe on standard output: no line
};

// The four shapes of a fatal stop's line: a message alone; a message, ": "
// and an error's description; the description alone (a failed write of the
// output); "assertion failed: " and a broken condition. And the stop with
// no line, for a reader of standard output that went away.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, std::string_view description);
[[noreturn]] void fatal_description(std::string_view description);
[[noreturn]] void fatal_assertion(std::string_view condition);
[[noreturn]] void fatal_quietly();

// ---- Arguments and input -----------------------------------------------------

// Decimal, 0 to 2^64 - 1; stops with "bad target size string".
[[nodiscard]] std::uint64_t parse_target_size(std::string_view arg);
// Hexadecimal, 0 to 0xFFFFFFFF; stops with "bad checksum string".
[[nodiscard]] std::uint32_t parse_target_crc(std::string_view arg);

// The input without its leading and trailing zero bytes.
struct Core {
  std::uint64_t core_start;    // zero bytes in front
  std::uint64_t core_end_pad;  // zero bytes behind
};

// Where the core lies in input; nothing when input has no non-zero byte.
[[nodiscard]] std::optional<Core> find_core(std::span<const std::uint8_t> input);

// Everything the sweep needs, taken from three or four arguments.
struct Prepared {
  common::ByteBuffer input;  // the whole infile; core points into it
  std::span<const std::uint8_t> core;
  std::uint64_t core_start;
  std::uint64_t target_size;
  std::uint32_t target_crc;
  std::optional<std::string> outfile;
};

// Opens and measures infile, converts the numbers, reads infile whole and
// finds its core, stopping at the first step that fails. args excludes the
// program's path.
[[nodiscard]] Prepared prepare(std::span<const std::string_view> args);

// ---- Placement sweep ---------------------------------------------------------

// "pad N\n" or "drop N\n" for a match with lead_pad zero bytes in front.
[[nodiscard]] std::string placement_line(std::uint64_t lead_pad, std::uint64_t core_start);

// The placements k (zero bytes behind the core) whose image matches, as an
// arithmetic progression: first, first + step, ..., count of them, rising.
struct Placements {
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  std::uint64_t count = 0;
};

// All k in [0, max_k] with core_reg * x^(8k) = image_reg: the bare register
// of the core carried through k zero bytes equals the register the image
// must have. One discrete logarithm (crc32/gf32.h).
[[nodiscard]] Placements matching_placements(std::uint32_t core_reg, std::uint32_t image_reg,
                                             std::uint64_t max_k);

// The bare CRC-32 register of bytes: no preset, no final complement.
[[nodiscard]] std::uint32_t bare_register(std::span<const std::uint8_t> bytes);

// Finds every placement of core in target_size bytes of zero fill, from all
// fill in front to none, whose CRC-32 is target_crc, and reports each. With
// an outfile the first match is written and nothing more is done.
void sweep(std::span<const std::uint8_t> core, std::uint64_t core_start, std::uint64_t target_size,
           std::uint32_t target_crc, const std::optional<std::string>& outfile, std::ostream& out);

// The whole program: arguments (entry 0 the program's path) to exit status.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace zerofit
