#pragma once

// zerofit: puts content that sits at the wrong offset inside zero fill (or
// 0xFF fill) back where a target size and CRC-32 say it belongs. The run, from arguments to
// exit status, and the statuses themselves.

#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace zerofit {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_FATAL = 101;

inline constexpr std::string_view USAGE_TEXT =
    "Usage: zerofit [--fill 00|ff] infile target_size target_crc [outfile [target_digest]]\n"
    "\n"
    "target_crc is hexadecimal, target_size is decimal.\n"
    "Example: zerofit in.bin 123400 326fbb3c out.bin\n";

inline constexpr std::string_view HELP_TEXT =
    "zerofit repairs a copy whose content is right but sits at the wrong offset\n"
    "inside zero fill, from the good copy's size and CRC-32.\n"
    "\n"
    "Usage:\n"
    "  zerofit [--fill 00|ff] infile target_size target_crc [outfile [target_digest]]\n"
    "  zerofit -h | --help | -V | --version\n"
    "\n"
    "  --fill 00|ff   the fill around the content: 00, zero bytes (the default),\n"
    "                 or ff, the 0xFF bytes of erased flash; stripped from both\n"
    "                 ends of infile, and the image is filled with it\n"
    "  infile         the copy: a file whose length is known before it is read\n"
    "                 (a pipe's bytes are saved to a file first)\n"
    "  target_size    the good copy's size in bytes, in decimal\n"
    "  target_crc     its CRC-32 in hexadecimal, up to 8 digits, without 0x\n"
    "  outfile        where the first matching image is written (\"\" for none,\n"
    "                 before a target_digest); an existing regular file larger\n"
    "                 than target_size is refused (remove it first), unless it\n"
    "                 is infile itself\n"
    "  target_digest  the good copy's digest in hexadecimal: 32 digits for MD5,\n"
    "                 40 for SHA-1, 64 for SHA-256; it chooses among the placements\n"
    "                 with the CRC-32, which repeat every 4294967295 bytes\n"
    "\n"
    "It prints each placement of the content whose image has that CRC-32: \"pad N\"\n"
    "(N more fill bytes in front of the input) or \"drop N\" (N of its leading fill\n"
    "bytes fewer), or \"found no match\".\n"
    "\n"
    "Exit status: 0 when the placements were found, or none; 2 for a wrong number\n"
    "of arguments or an option not known; 101 on a failure; 128 + N when signal N\n"
    "ended the run.\n"
    "See zerofit(1).\n";

// The whole program: arguments (entry 0 the program's path) to exit status.
// Options as parse_command_line takes them (args.h); -h or -V writes its
// text on out. An option not known, a --fill that is not 00 or ff, the
// wrong number of positional arguments, or a fifth that is not a digest in
// hexadecimal (digest::parse_hex), writes USAGE_TEXT on err: EXIT_USAGE. Else
// the placement lines go to out and the status is EXIT_OK, unless a step
// stops: then its one line, if it has one, goes to err after out is flushed,
// and the status is EXIT_FATAL. progress_fd: standard error's descriptor;
// when it is a terminal, a progress line is drawn there while the input
// takes long to read or an image to hash, and a note goes to err when more
// than one image matched and the first was written without a digest.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
                      std::optional<int> progress_fd = std::nullopt);

}  // namespace zerofit
