#pragma once

// The fill around the core: zero bytes, or the 0xFF bytes of erased flash.
// The CRC-32 of runs of either, and the pieces an image's fill is written
// and hashed from.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/replace_file.h"
#include "crc32/crc32.h"

namespace zerofit {

enum class Fill : std::uint8_t { Zeros = 0x00, Ones = 0xFF };

// "00" or "ff", in either case; nothing for anything else.
[[nodiscard]] std::optional<Fill> parse_fill(std::string_view text);

// crc(A || n fill bytes) from crc(A). O(log n) field products, never a pass
// over the fill; n may be any 64-bit count.
[[nodiscard]] crc32::Crc extend_by_fill(crc32::Crc crc, Fill fill, std::uint64_t n);

// The CRC-32 of a string of len bytes, every byte complemented, from the
// string's own CRC-32: what turns a sweep in 0xFF fill into one in zero
// fill (see the identity in fill.cc). O(log len), any 64-bit len.
[[nodiscard]] std::uint32_t complemented_crc(std::uint32_t crc, std::uint64_t len);

// n fill bytes as a piece of an image. Zeros are a ZeroRun, which a
// regular file holds as a hole; 0xFF bytes are produced a block at a time
// and written as data, since a hole reads back as zeros.
[[nodiscard]] common::FilePiece fill_piece(Fill fill, std::uint64_t n);

}  // namespace zerofit
