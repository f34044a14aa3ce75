#pragma once

// Z^n (crc32.h) the old way, as 32 x 32 bit matrices squared up from the
// one-bit step: the library computes it as a field product (gf32.h), so this
// is an oracle that shares nothing with it but crc_shift_bit.

#include <cstdint>

#include "crc32/crc32.h"
#include "crc32/trim.h"

namespace crc32::testing {

// v carried through n zero bytes of the bare register.
inline std::uint32_t zeros_by_matrix(std::uint32_t v, std::uint64_t n) {
  Gf2Matrix power{};  // one bit, then one byte, then 2^k bytes
  for (std::size_t i = 0; i < 32; ++i) power[i] = crc_shift_bit(std::uint32_t{1} << (31 - i));
  for (int doubling = 0; doubling < 3; ++doubling) {
    Gf2Matrix squared;
    mat_square(squared, power);
    power = squared;
  }
  for (; n != 0; n >>= 1) {
    if (n & 1) v = mat_apply(power, v);
    Gf2Matrix squared;
    mat_square(squared, power);
    power = squared;
  }
  return v;
}

}  // namespace crc32::testing
