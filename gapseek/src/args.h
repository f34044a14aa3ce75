#pragma once

// gapseek's command line: the usage it prints, the parsers of its arguments
// and of GAPSEEK_THREADS and REPAIR_SLIDE_KERNEL, and RunError, what any setup step (these parsers
// first) gives back instead of a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "digest.h"
#include "expected.h"
#include "io_error.h"

namespace gapseek {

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

// Threads beyond this many are not started, whatever GAPSEEK_THREADS says.
inline constexpr unsigned MAX_THREADS = 1024;

// Counts the whole argument vector, the program's path included: 5 to 8.
[[nodiscard]] std::optional<RunError> check_arg_count(std::size_t count);
// "missing-start" or "missing-end", exactly.
[[nodiscard]] Result<Mode> parse_mode(std::string_view arg);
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

// Whether crc32::KERNEL_ENV (value: its text, or nothing when unset) can be
// honoured: unset, or the name of a kernel this processor runs. A test that
// forced a kernel must not pass on another one.
[[nodiscard]] std::optional<RunError> check_forced_kernel(const char* value);

}  // namespace gapseek
