#pragma once

// zerofit's arguments and infile, turned into what the sweep needs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expected.h"
#include "read_file.h"
#include "stop.h"

namespace zerofit {

// Decimal, 0 to 2^64 - 1; otherwise the stop "bad target size string".
[[nodiscard]] common::Expected<std::uint64_t, Stop> parse_target_size(std::string_view arg);
// Hexadecimal, 0 to 0xFFFFFFFF; otherwise the stop "bad checksum string".
[[nodiscard]] common::Expected<std::uint32_t, Stop> parse_target_crc(std::string_view arg);

// The input without its leading and trailing zero bytes.
struct Core {
  std::uint64_t core_start;    // zero bytes in front
  std::uint64_t core_end_pad;  // zero bytes behind
};

// Where the core lies in input; nothing when input has no non-zero byte.
[[nodiscard]] std::optional<Core> find_core(std::span<const std::uint8_t> input);

// Everything the sweep needs, taken from three or four arguments.
struct Prepared {
  common::ByteBuffer input;  // the whole infile
  std::uint64_t core_start;
  std::uint64_t core_len;
  std::uint64_t target_size;
  std::uint32_t target_crc;
  std::optional<std::string> outfile;

  // The core's bytes inside input. Found from offsets on each call rather
  // than kept as a view, so that a Prepared moved or copied on its way out
  // of prepare() cannot point into a buffer that has gone.
  [[nodiscard]] std::span<const std::uint8_t> core() const {
    return std::span<const std::uint8_t>(input).subspan(core_start, core_len);
  }
};

// Opens and measures infile, converts the numbers, reads infile whole and
// finds its core; the stop of the first step that fails, in that order.
// args excludes the program's path.
[[nodiscard]] common::Expected<Prepared, Stop> prepare(std::span<const std::string_view> args);

}  // namespace zerofit
