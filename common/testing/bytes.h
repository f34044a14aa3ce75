#pragma once

// Test support: text as the bytes the code under test takes.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace testing_support {

// A view of the text's bytes.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A copy of them.
inline std::vector<std::uint8_t> byte_vector(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace testing_support
