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

#include "crc32.h"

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
};

[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, std::string_view description);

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
  std::vector<std::uint8_t> input;  // the whole infile; core points into it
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

// The complement of the CRC-32 of the image with one zero byte less in front
// (and one more behind) than the image whose complement is image_inv.
[[nodiscard]] constexpr std::uint32_t next_image_inv(std::uint32_t image_inv, std::uint32_t zeros_inv,
                                                     std::uint32_t zeros_inv_entry);

// "pad N\n" or "drop N\n" for a match with lead_pad zero bytes in front.
[[nodiscard]] std::string placement_line(std::uint64_t lead_pad, std::uint64_t core_start);

// Placements tried side by side, the least per lane for which that pays,
// and how many placements are tried between two chances to print a match.
inline constexpr std::size_t SWEEP_LANES = 8;
inline constexpr std::uint64_t MIN_SWEEP_LANE_LEN = 4096;
inline constexpr std::uint64_t SWEEP_BLOCK = std::uint64_t{1} << 22;

// The steps k in [0, count), in order, after which the image matches
// target_crc, starting from the image whose complemented CRC is image_inv.
[[nodiscard]] std::vector<std::uint64_t> matching_steps(std::uint32_t image_inv, std::uint64_t count,
                                                        std::uint32_t target_crc, std::uint32_t zeros_inv);

// Tries every placement of core in target_size bytes of zero fill, from all
// fill in front to none, and reports each whose CRC-32 is target_crc. With
// an outfile the first match is written and the sweep ends there.
void sweep(std::span<const std::uint8_t> core, std::uint64_t core_start, std::uint64_t target_size,
           std::uint32_t target_crc, const std::optional<std::string>& outfile, std::ostream& out);

// The whole program: arguments (entry 0 the program's path) to exit status.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// ---- Inline definitions ------------------------------------------------------

// The placement step. Every image has length target_size, and for strings of
// one length CRC is affine: crc(x) = R(x) XOR crc(zeros), with R the bare
// register computation (no preset, no final complement), which is linear.
// So R(image) = image_inv XOR zeros_inv, the two complements cancelling.
// R ignores leading zero bytes, and the next image is this one with a leading
// zero byte removed and a zero byte appended: one more zero byte through the
// register, r -> (r >> 8) XOR crc_table[r & 0xFF]. crc_table is linear, so
// crc_table[r & 0xFF] = crc_table[image_inv & 0xFF] XOR zeros_inv_entry.
// Complementing back with zeros_inv gives the formula below.
constexpr std::uint32_t next_image_inv(std::uint32_t image_inv, std::uint32_t zeros_inv,
                                       std::uint32_t zeros_inv_entry) {
  return ((image_inv ^ zeros_inv) >> 8) ^ zeros_inv_entry ^ common::crc_table[image_inv & 0xFF] ^
         zeros_inv;
}

}  // namespace zerofit
