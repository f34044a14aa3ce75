#pragma once

// crcmend: mends a copy of a file whose size and CRC-32 are known, where a
// few of its bits or bytes are wrong or where it is too long. The run, from
// arguments to exit status, and the statuses.

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "crc32/slide.h"
#include "crcmend/src/args.h"
#include "crcmend/src/mend.h"

namespace crcmend {

inline constexpr int EXIT_REPAIRED = 0;  // repaired, or without OUTFILE the candidates listed
inline constexpr int EXIT_FAILED = 1;    // unreadable file, unwritable output, no memory
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NOT_REPAIRED = 3;  // no candidate, none confirmed, or none that may be written

inline constexpr std::string_view USAGE_TEXT =
    "Usage: crcmend [--max-flips 1|2|3] [--max-candidates N] [--bad OFFSET+LENGTH]...\n"
    "               FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]\n"
    "       crcmend --dumps [--max-candidates N] FILE1 FILE2 [FILE3 ...]\n"
    "               TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]\n"
    "       crcmend -h | --help | -V | --version\n";

inline constexpr std::string_view HELP_TEXT =
    "crcmend mends a copy of a file with a few wrong bits or bytes, or one that is\n"
    "too long, from the good copy's size and CRC-32.\n"
    "\n"
    "Usage:\n"
    "  crcmend [--max-flips 1|2|3] [--max-candidates N] [--bad OFFSET+LENGTH]...\n"
    "          FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]\n"
    "  crcmend --dumps [--max-candidates N] FILE1 FILE2 [FILE3 ...]\n"
    "          TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]\n"
    "  crcmend -h | --help | -V | --version\n"
    "\n"
    "  FILE              the damaged copy\n"
    "  TARGET_SIZE       the good copy's size in bytes, in decimal\n"
    "  TARGET_CRC        its CRC-32 in hexadecimal, up to 8 digits, without 0x\n"
    "  OUTFILE           where the repaired file is written (\"\" for none, before\n"
    "                    a TARGET_DIGEST)\n"
    "  TARGET_DIGEST     the good copy's digest in hexadecimal: 32 digits for MD5,\n"
    "                    40 for SHA-1, 64 for SHA-256; it confirms a candidate\n"
    "  --max-flips N     the most bits flipped apart that are tried: 1, 2 (the\n"
    "                    default, and 3 for files up to 8 KiB) or 3\n"
    "  --max-candidates N  a class expecting more chance candidates is not tried,\n"
    "                    one finding more is stopped before any is hashed\n"
    "  --bad OFFSET+LENGTH  bytes known to be bad (decimal, or hexadecimal after\n"
    "                    0x), repeatable, 4 bytes in all: solved for first\n"
    "  --dumps           several dumps of the file, each wrong in places: where\n"
    "                    they differ, a majority first, then the CRC chooses\n"
    "\n"
    "A copy of the right size is tried for one flipped bit, one wrong byte, a burst\n"
    "of up to 16 bits, two flipped bits, then three, stopping at the first class\n"
    "with a candidate the digest confirms; a longer copy for one run of bytes to\n"
    "cut. Each candidate is one line, then \"  wrote\" and OUTFILE when written.\n"
    "Without TARGET_DIGEST a candidate is written only when it is the only one and\n"
    "fewer than 1 in 1000 were expected by chance.\n"
    "\n"
    "Exit status: 0 repaired (without OUTFILE: candidates listed); 1 on a failure;\n"
    "2 for a wrong command line; 3 when nothing was repaired. See crcmend(1).\n";

// What came of mending one copy, for a caller that reports it in its own
// words.
struct MendResult {
  int status = EXIT_NOT_REPAIRED;  // as a run's
  bool already_right = false;      // the copy's CRC-32 (and digest, given one) are the target's
  // The candidate the digest confirmed, or without a digest the one
  // candidate of the class that found any; and its line ("flip bit 3 of
  // byte 100 (0x5a -> 0x52)"). Empty when none.
  std::optional<Mend> mend;
  std::string how;
  bool confirmed = false;  // by TARGET_DIGEST
  bool written = false;    // to OUTFILE
  // Without a digest: the candidates of the class that found any, and the
  // candidates expected by chance over the classes tried.
  std::size_t candidates = 0;
  double chance = 0;
  std::string failure;  // EXIT_FAILED: its line, if it has one
};

// Which candidate no digest confirms is written to OUTFILE.
enum class Unconfirmed {
  Unlikely,  // the run's rule: the only one, when fewer than 1 in 1000 were expected by chance
  Never,     // none (its lines say "nothing written")
  Lone,      // the only one, whatever the chance: the caller takes CRC-32 matches
};

// One copy (command.file) mended as a run mends it, the run's lines
// written to lines; command has no dumps.
[[nodiscard]] MendResult mend_file(const CommandLine& command, std::ostream& lines,
                                   std::optional<int> progress_fd, crc32::Kernel kernel,
                                   Unconfirmed unconfirmed = Unconfirmed::Unlikely);

// The whole program: arguments (entry 0 the program's path) to exit status.
// progress_fd: where a progress line may be drawn over long passes, shown
// only when it is a terminal (common/progress.h); unset, never.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
                      std::optional<int> progress_fd = std::nullopt);

}  // namespace crcmend
