#include "crc32/trim.h"

#include "common/check.h"
#include "crc32/crc32.h"

namespace crc32 {

std::uint32_t unextend_by_matrices(std::uint32_t crc, std::uint64_t n) {
  if (n == 0) return crc;
  Gf2Matrix odd = UNSHIFT_BIT_MATRIX;  // one bit
  Gf2Matrix even;
  mat_square(even, odd);  // two bits
  mat_square(odd, even);  // four bits
  for (;;) {
    mat_square(even, odd);  // one byte on the first pass, 4x the bytes on each later one
    if (n & 1) crc = mat_apply(even, crc);
    if (n == 1) break;
    mat_square(odd, even);
    if (n & 2) crc = mat_apply(odd, crc);
    if (n < 4) break;
    n >>= 2;
  }
  // Every operator is a power of one matrix, so the order they were applied
  // in does not matter.
  return crc;
}

std::uint32_t suffix_crc(std::span<const std::uint8_t> prefix, std::uint64_t target_size,
                         std::uint32_t target_crc) {
  return suffix_crc(crc32_of(prefix), prefix.size(), target_size, target_crc);
}

std::uint32_t prefix_crc(std::span<const std::uint8_t> suffix, std::uint32_t target_crc) {
  return prefix_crc(crc32_of(suffix), suffix.size(), target_crc);
}

std::uint32_t suffix_crc(std::uint32_t prefix_crc, std::uint64_t prefix_len, std::uint64_t target_size,
                         std::uint32_t target_crc) {
  common::check(prefix_len <= target_size, "prefix_size <= target_size");
  const std::uint64_t missing = target_size - prefix_len;
  // Before the combine: a combine with length 0 keeps the CRC it has, which
  // would answer crc(prefix) instead of the empty string's 0.
  if (missing == 0) return 0;
  Crc32Hasher h = Crc32Hasher::with_crc_and_length(prefix_crc, prefix_len);
  h.combine(Crc32Hasher::with_crc_and_length(target_crc, missing));
  return h.crc();
}

std::uint32_t prefix_crc(std::uint32_t suffix_crc, std::uint64_t suffix_len, std::uint32_t target_crc) {
  if (suffix_len == 0) return target_crc;
  return unextend_by_matrices(target_crc ^ suffix_crc, suffix_len);
}

}  // namespace crc32
