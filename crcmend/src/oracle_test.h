#pragma once

// The oracle the search tests hold the searches to: a CRC-32 one bit at a
// time, sharing nothing with the library's tables or bulk code, and small
// files built and hashed whole for every pattern a class holds.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace crcmend::testing {

inline std::uint32_t bitwise_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = 0xFFFFFFFF;
  for (const std::uint8_t byte : bytes) {
    reg ^= byte;
    for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

}  // namespace crcmend::testing
