#pragma once

// Runs of zero bytes in memory: zero fill, found fast.

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

// How many zero bytes bytes ends with. Costs next to nothing when its last
// byte is not zero, and compares a vector at a time over zeros.
[[nodiscard]] std::size_t trailing_zeros(std::span<const std::uint8_t> bytes);

}  // namespace common
