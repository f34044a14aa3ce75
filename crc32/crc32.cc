#include "crc32/crc32.h"

#include "crc32/gf32.h"
#include "crc32/internal/bulk.h"

namespace crc32 {

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(extend(Crc{0}, bytes));
}

Crc extend(Crc crc, std::span<const std::uint8_t> bytes) {
  return Crc{crc32_internal::bulk_extend(static_cast<std::uint32_t>(crc), bytes.data(), bytes.size())};
}

Register extend_by_zeros(Register reg, std::uint64_t n) {
  return Register{gf_mul(static_cast<std::uint32_t>(reg), gf_x8n(n))};
}

Register unextend_by_zeros(Register reg, std::uint64_t n) {
  return Register{gf_mul(static_cast<std::uint32_t>(reg), gf_x8n_inverse(n))};
}

// Zero bytes carry the register and add nothing of their own, so the CRC
// follows its register.
Crc extend_by_zeros(Crc crc, std::uint64_t n) { return to_crc(extend_by_zeros(to_register(crc), n)); }

Crc unextend_by_zeros(Crc crc, std::uint64_t n) { return to_crc(unextend_by_zeros(to_register(crc), n)); }

Crc concat(Crc a, Crc b, std::uint64_t b_len) {
  return Crc{gf_mul(static_cast<std::uint32_t>(a), gf_x8n(b_len)) ^ static_cast<std::uint32_t>(b)};
}

ZeroExtendTable::ZeroExtendTable(std::uint64_t n) {
  // Z^n is linear: its value on each single bit, then every byte value of
  // each of the four bytes as a sum of those.
  const std::uint32_t multiplier = gf_x8n(n);
  std::array<std::uint32_t, 32> bit_image;
  for (int i = 0; i < 32; ++i) bit_image[i] = gf_mul(std::uint32_t{1} << i, multiplier);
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

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) {
  crc_ = static_cast<std::uint32_t>(extend(Crc{crc_}, bytes));
  len_ += bytes.size();
}

void Crc32Hasher::combine(const Crc32Hasher& other) {
  if (other.len_ == 0) return;
  crc_ = static_cast<std::uint32_t>(concat(Crc{crc_}, Crc{other.crc_}, other.len_));
  len_ += other.len_;
}

Crc32Hasher zero_run(std::uint64_t n) {
  return Crc32Hasher::with_crc_and_length(static_cast<std::uint32_t>(extend_by_zeros(Crc{0}, n)), n);
}

}  // namespace crc32
