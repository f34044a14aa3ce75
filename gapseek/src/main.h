#pragma once

// gapseek: repairs a copy of a file that lacks its start or its end, given the
// complete file's size and CRC-32, by finding the missing bytes in a source.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crc32_roll.h"
#include "expected.h"
#include "files.h"
#include "io_error.h"
#include "md5.h"

namespace gapseek {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;

inline constexpr std::string_view USAGE_TEXT =
    "Usage:\n"
    "  gapseek missing-start|missing-end\n"
    "        <input_file>\n"
    "        <target_size> <target_crc>\n"
    "        [<source_file> [<output_file> [<target_md5>]]]\n";

// What stops a run before the Need line. Reported once, by report_error.
struct RunError {
  enum Kind { Usage, Plain, Io };
  Kind kind;
  std::string message;
  std::optional<common::IoError> io;  // Io only
};

template <class T>
using Result = common::Expected<T, RunError>;

enum class Mode { MissingStart, MissingEnd };

// ---- Command line -----------------------------------------------------------

// Counts the whole argument vector, the program's path included: 5 to 8.
[[nodiscard]] std::optional<RunError> check_arg_count(std::size_t count);
// "missing-start" or "missing-end", exactly.
[[nodiscard]] Result<Mode> parse_mode(std::string_view arg);
// Decimal, 0 to 2^64 - 1.
[[nodiscard]] Result<std::uint64_t> parse_target_size(std::string_view arg);
// Hexadecimal, 0 to 0xFFFFFFFF.
[[nodiscard]] Result<std::uint32_t> parse_target_crc(std::string_view arg);
// 32 ASCII characters: 16 groups of two, each read as a hexadecimal byte.
[[nodiscard]] Result<md5::Md5Digest> parse_target_md5(std::string_view arg);

// ---- Reports ----------------------------------------------------------------

// Writes a setup error in the layout of its kind.
void report_error(const RunError& error, std::ostream& err);

// 32 lower-case hexadecimal digits, first byte first.
[[nodiscard]] std::string digest_hex(const md5::Md5Digest& digest);

// "Need N bytes with crc XXXXXXXX", then " and md5 D\n" when a digest was
// given, then "\n".
[[nodiscard]] std::string need_line(std::uint64_t missing_len, std::uint32_t needed_crc,
                                    const std::optional<md5::Md5Digest>& target_md5);

// ---- Run --------------------------------------------------------------------

// The source file, read once, in order, through a buffer. Large enough for
// the window's lanes (crc32_roll) to pay off on every read.
inline constexpr std::size_t SOURCE_BUFFER_SIZE = 1 << 20;

struct SourceFile {
  explicit SourceFile(common::Fd file, std::string path)
      : file(std::move(file)), buffer(SOURCE_BUFFER_SIZE), path(std::move(path)) {}

  // Fills out completely: UnexpectedEof when the source ends first.
  [[nodiscard]] std::optional<common::IoError> read_exact(std::span<std::uint8_t> out);
  // The buffered bytes not yet consumed, refilling the buffer when it is
  // empty; an empty span at the end of the file. Consumes what it returns.
  [[nodiscard]] common::Expected<std::span<const std::uint8_t>, common::IoError> next_chunk();

  common::Fd file;
  std::vector<std::uint8_t> buffer;
  std::size_t begin = 0;  // buffer[begin, end) is read but not consumed
  std::size_t end = 0;
  std::string path;  // as given, for messages
};

// Everything the scan needs; it owns it from the hand-over on.
struct GapJob {
  Mode mode;
  std::vector<std::uint8_t> input;
  std::uint64_t missing_len;  // >= 1
  std::uint32_t needed_crc;
  std::optional<md5::Md5Digest> target_md5;
  SourceFile source;
  std::optional<std::string> output_file;
};

// The whole program: arguments (entry 0 the program's path) to exit status.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out,
                      std::ostream& err);

// ---- Scan -------------------------------------------------------------------

// A failure inside the scan: "<message>: <record form>" on one line.
struct ScanFailure {
  std::string message;
  common::IoError io;
};

// Slides a window of missing_len bytes over the whole source and checks every
// window with the needed CRC-32. Returns false when it stopped on a failure,
// which it has written to err.
[[nodiscard]] bool scan_source(GapJob job, std::ostream& out, std::ostream& err);

// Joins a matching window with the input in the mode's order, reports it with
// its MD5, and writes it to output_file unless target_md5 rules it out.
// Fails only when output_file cannot be written.
[[nodiscard]] std::optional<ScanFailure> check_candidate(
    std::uint64_t offset, Mode mode, std::span<const std::uint8_t> input,
    const crc32_roll::RollingCrc& window, const std::optional<std::string>& output_file,
    const std::optional<md5::Md5Digest>& target_md5, std::ostream& out);

}  // namespace gapseek
