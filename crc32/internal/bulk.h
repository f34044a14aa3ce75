#pragma once

// Bulk CRC-32 from a library. zlib declares a global function named crc32,
// which cannot share a translation unit with this library's namespace of the
// same name, so the one file that calls zlib and ISA-L sees only this
// declaration, and the rest of the library calls it.

#include <cstddef>
#include <cstdint>

namespace crc32_internal {

// The CRC-32 of A || data from crc = crc(A), as plain integers.
[[nodiscard]] std::uint32_t bulk_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);

}  // namespace crc32_internal
