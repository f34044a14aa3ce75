#include "crc32.h"

#include <zlib.h>

#if REPAIR_HAVE_ISAL
#include <isa-l/crc.h>
#endif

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

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) {
  // zlib answers a null buffer with the preset value instead of the CRC.
  if (bytes.empty()) return;
  crc_ = crc32_update(crc_, bytes);
  len_ += bytes.size();
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return crc;
#if REPAIR_HAVE_ISAL
  // Same register convention as zlib: the CRC so far in, the CRC after out.
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
#else
  return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
#endif
}

ZeroShiftTable::ZeroShiftTable(std::uint64_t n) {
  // Z^n is linear: its value on each single bit, then every byte value of
  // each of the four bytes as a sum of those.
  std::array<std::uint32_t, 32> bit_image;
  for (int i = 0; i < 32; ++i) bit_image[i] = crc_zero_shift(std::uint32_t{1} << i, n);
  for (int byte = 0; byte < 4; ++byte) {
    for (unsigned v = 0; v < 256; ++v) {
      std::uint32_t sum = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (v & (1u << bit)) sum ^= bit_image[8 * byte + bit];
      }
      table_[byte][v] = sum;
    }
  }
}

void Crc32Hasher::combine(const Crc32Hasher& other) {
  if (other.len_ == 0) return;
  crc_ = crc_zero_shift(crc_, other.len_) ^ other.crc_;
  len_ += other.len_;
}

Crc32Hasher zero_run(std::uint64_t n) {
  // The register starts at all ones and n zero bytes carry it through Z^n;
  // the CRC is its complement.
  return Crc32Hasher::with_crc_and_length(~crc_zero_shift(0xFFFFFFFF, n), n);
}

}  // namespace common
