#pragma once

// gapseek's command line: the usage it prints, and the parsers of its
// arguments and of GAPSEEK_THREADS and REPAIR_SLIDE_KERNEL, which give back
// a RunError (failure.h) instead of a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crc32/slide.h"
#include "digest/digest.h"
#include "gapseek/src/failure.h"
#include "gapseek/src/scan/target.h"

namespace gapseek {

inline constexpr std::string_view USAGE_TEXT =
    "Usage:\n"
    "  gapseek missing-start|missing-end|missing-range:OFFSET+LENGTH\n"
    "        <input_file>\n"
    "        <target_size> <target_crc>\n"
    "        [<source_file> [<output_file> [<target_md5>]]]\n";

// The usage a --jobs run shows with its usage errors, a line's among them.
inline constexpr std::string_view JOBS_USAGE_TEXT =
    "Usage:\n"
    "  gapseek --jobs <jobs_file> <source_file>\n"
    "        a line of jobs_file, its fields separated by tabs:\n"
    "        missing-start|missing-end|missing-range:OFFSET+LENGTH <input_file>\n"
    "        <target_size> <target_crc> [<output_file> [<target_md5>]]\n";

// What --help (-h) prints, on standard output.
inline constexpr std::string_view HELP_TEXT =
    "gapseek repairs a copy of a file that lacks its start, its end or one stretch\n"
    "inside it, from the file's size and CRC-32 and a file that may hold the\n"
    "missing bytes.\n"
    "\n"
    "Usage:\n"
    "  gapseek missing-start|missing-end|missing-range:OFFSET+LENGTH\n"
    "          <input_file> <target_size> <target_crc>\n"
    "          [<source_file> [<output_file> [<target_md5>]]]\n"
    "  gapseek --jobs <jobs_file> <source_file>\n"
    "  gapseek --set [--skip-unreadable] [--digests FILE]... [--json]\n"
    "          [--accept-crc-only] [--max-flips 1|2|3]\n"
    "          <listing> <copies_dir> <source_file> [<out_dir>]\n"
    "  gapseek -h | --help | -V | --version\n"
    "\n"
    "  missing-end    input_file is the start of the complete file, its end is missing\n"
    "  missing-start  input_file is the end of the complete file, its start is missing\n"
    "  missing-range:OFFSET+LENGTH\n"
    "                 LENGTH bytes at OFFSET are missing (decimal, or hexadecimal\n"
    "                 after 0x): input_file is the whole file with those bytes\n"
    "                 unknown, or the file with them cut out\n"
    "  target_size    the complete file's size in bytes, in decimal\n"
    "  target_crc     its CRC-32 in hexadecimal, up to 8 digits, without 0x\n"
    "  source_file    a file that may hold the missing bytes whole (a disk image, an\n"
    "                 archive, another copy); /dev/stdin for a pipe\n"
    "  output_file    where the repaired file is written; an existing file of up to\n"
    "                 target_size bytes is replaced, a larger one refused\n"
    "  target_md5     the complete file's digest in hexadecimal: 32 digits for MD5,\n"
    "                 40 for SHA-1, 64 for SHA-256\n"
    "\n"
    "It prints how many bytes are missing and their CRC-32, then every window of the\n"
    "source with that CRC-32 and the repaired file's digest, and writes each one whose\n"
    "digest is target_md5 (each one, without it) to output_file.\n"
    "\n"
    "With --jobs, each line of jobs_file (- for standard input) is one job: a run's\n"
    "arguments without the source, separated by tabs; an empty input_file seeks a\n"
    "whole file. The source is read once for every job, and each line a job prints\n"
    "comes after the job's line number in jobs_file, a colon and a space.\n"
    "\n"
    "With --set, each file the listing names (a Logiqx or ClrMamePro DAT, unzip -v or\n"
    "7z l -slt output, an SFV with size comments, SIZE CRC32 [DIGEST] NAME lines) is\n"
    "looked up in copies_dir: a right copy is left alone, one of the right size or\n"
    "longer mended from its CRC-32 as crcmend does, a shorter one sought at both ends\n"
    "and a missing one whole, all in one read of the source. A repair is written to\n"
    "out_dir only when the strongest digest listed, or given by a --digests file\n"
    "(md5sum, sha1sum, sha256sum or BSD-tag lines), confirms it; --accept-crc-only\n"
    "writes a file's lone candidate on its CRC-32 alone; --max-flips 2 or 3 tries\n"
    "bits flipped apart beyond one. Without out_dir nothing is written. It prints\n"
    "one line for each file and a summary, or with --json one JSON object; its status\n"
    "is 0 when every file is good or repaired, 3 when some are not, 1 on a failure,\n"
    "2 for a wrong command line.\n"
    "\n"
    "With --skip-unreadable first, bytes of a file or block device that cannot be\n"
    "read (a read fails with EIO, ENODATA, EILSEQ or EREMOTEIO, and again in pieces\n"
    "of 4096 bytes) are skipped: no window over them is tested, and a line on\n"
    "standard error names each stretch. A pipe that fails still ends the scan.\n"
    "\n"
    "Environment:\n"
    "  GAPSEEK_THREADS      how many threads scan a file or block device (default: one\n"
    "                       per processor)\n"
    "  REPAIR_SLIDE_KERNEL  serial, portable, avx512 or gfni: a kernel forced, for\n"
    "                       tests\n"
    "\n"
    "Exit status: 0 when the source was read to its end, matches or not; 1 on a\n"
    "failure; 128 + N when signal N ended the run. See gapseek(1).\n";

// Before a single run's arguments or --jobs: a source's bytes that cannot be
// read are skipped (ScanTuning::skip_unreadable).
inline constexpr std::string_view SKIP_UNREADABLE_OPTION = "--skip-unreadable";

// Threads beyond this many are not started, whatever GAPSEEK_THREADS says.
inline constexpr unsigned MAX_THREADS = 1024;

// Counts the whole argument vector, the program's path included: 5 to 8.
[[nodiscard]] std::optional<RunError> check_arg_count(std::size_t count);
// The mode field, and the range of a missing-range mode.
struct ModeArg {
  Mode mode;
  MissingRange range{};
};
inline constexpr std::string_view RANGE_MODE_PREFIX = "missing-range:";
// "missing-start", "missing-end" or "missing-range:OFFSET+LENGTH", the
// numbers in decimal or in hexadecimal after 0x; nothing else.
[[nodiscard]] Result<ModeArg> parse_mode(std::string_view arg);
// Decimal, 0 to 2^64 - 1.
[[nodiscard]] Result<std::uint64_t> parse_target_size(std::string_view arg);
// Hexadecimal, 0 to 0xFFFFFFFF.
[[nodiscard]] Result<std::uint32_t> parse_target_crc(std::string_view arg);
// The digest of the complete file: 32, 40 or 64 ASCII characters for MD5,
// SHA-1 or SHA-256, each two read as a hexadecimal byte. Its error names it
// target_md5 whatever its length, as the usage text does.
[[nodiscard]] Result<digest::Digest> parse_target_md5(std::string_view arg);

// The thread count GAPSEEK_THREADS asks for (value: its text, or nothing
// when unset), else the processors this process may run on; 1 to
// MAX_THREADS.
[[nodiscard]] Result<unsigned> thread_count(const char* value);

// Set to a kernel's name, forces that kernel on the scan, so tests and
// benchmarks can take the path a processor without AVX-512 takes. A testing
// aid only: unset, it changes nothing.
inline constexpr const char* KERNEL_ENV = "REPAIR_SLIDE_KERNEL";

// The kernel KERNEL_ENV names (value: its text, or nothing when unset), else
// the fastest this processor runs. A name of no kernel, or of one this
// processor cannot run, is an error: a test that forced a kernel must not
// pass on another one.
[[nodiscard]] Result<crc32::Kernel> slide_kernel(const char* value);

}  // namespace gapseek
