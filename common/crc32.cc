#include "crc32.h"

#include <zlib.h>

namespace common {

std::uint32_t crc_zero_shift(std::uint32_t crc, std::uint64_t len) {
  // zlib takes the length as a signed 64-bit count, so feed counts of 2^63
  // and above in two steps; Z^a Z^b = Z^(a+b).
  constexpr std::uint64_t STEP = std::uint64_t{1} << 62;
  while (len > STEP) {
    crc = static_cast<std::uint32_t>(crc32_combine64(crc, 0, static_cast<z_off64_t>(STEP)));
    len -= STEP;
  }
  // combine(crc1, crc2, n) is Z^n(crc1) XOR crc2.
  return static_cast<std::uint32_t>(crc32_combine64(crc, 0, static_cast<z_off64_t>(len)));
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  Crc32Hasher h;
  h.update(bytes);
  return h.crc();
}

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) {
  // zlib answers a null buffer with the preset value instead of the CRC.
  if (bytes.empty()) return;
  crc_ = static_cast<std::uint32_t>(crc32_z(crc_, bytes.data(), bytes.size()));
  len_ += bytes.size();
}

void Crc32Hasher::combine(const Crc32Hasher& other) {
  if (other.len_ == 0) return;
  crc_ = crc_zero_shift(crc_, other.len_) ^ other.crc_;
  len_ += other.len_;
}

Crc32Hasher zero_run(std::uint64_t n) {
  constexpr std::uint8_t ZERO = 0;
  std::uint32_t block_crc = crc32_of({&ZERO, 1});
  Crc32Hasher acc;
  for (int k = 0; k < 64; ++k) {
    const std::uint64_t block_len = std::uint64_t{1} << k;
    Crc32Hasher block = Crc32Hasher::with_crc_and_length(block_crc, block_len);
    if (n & block_len) {
      acc.combine(block);
    } else if (block_len > n) {
      break;
    }
    if (k < 63) {
      const Crc32Hasher copy = block;
      block.combine(copy);
      block_crc = block.crc();
    }
  }
  return acc;
}

}  // namespace common
