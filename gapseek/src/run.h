#pragma once

// gapseek: repairs a copy of a file that lacks its start or its end, given the
// complete file's size and CRC-32, by finding the missing bytes in a source.
// The run driver: every setup step in its fixed order, then the Need line,
// then the scan of the source.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "args.h"
#include "crc32/crc32.h"
#include "digest.h"
#include "file_id.h"
#include "read_file.h"

namespace gapseek {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;

// The source as the run opened it, before the scan reads a byte of it.
struct SourceFile {
  explicit SourceFile(common::Fd file, std::string path) : file(std::move(file)), path(std::move(path)) {}

  common::Fd file;
  std::string path;  // as given, for messages
};

// Everything the scan needs; it owns it from the hand-over on.
struct GapJob {
  Mode mode;
  common::ByteBuffer input;
  std::uint64_t missing_len;  // >= 1
  crc32::Crc needed_crc;
  std::optional<digest::Digest> target_digest;  // also says the algorithm; MD5 without one
  SourceFile source;
  std::optional<std::string> output_file;
  common::FileId input_id{};  // the file input was read from, never to be written in place
};

// The whole program: arguments (entry 0 the program's path) to exit status,
// EXIT_OK or EXIT_FAILED. Reads GAPSEEK_THREADS and REPAIR_SLIDE_KERNEL; the
// progress line, when standard error is a terminal, is drawn there.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace gapseek
