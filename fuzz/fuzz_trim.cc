// The CRC of a missing prefix or suffix against the concatenation identity:
// for bytes A || B with CRC-32 t, suffix_crc(A, |A| + |B|, t) = crc(B) and
// prefix_crc(B, t) = crc(A), wherever the split falls.

#include <cstddef>
#include <cstdint>

#include "crc32/crc32.h"
#include "crc32/trim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> all(data + 1, size - 1);
  const std::size_t split = all.empty() ? 0 : data[0] % (all.size() + 1);
  const auto a = all.first(split), b = all.subspan(split);
  const std::uint32_t target = crc32::crc32_of(all);
  if (crc32::suffix_crc(a, all.size(), target) != crc32::crc32_of(b)) __builtin_trap();
  if (crc32::prefix_crc(b, target) != crc32::crc32_of(a)) __builtin_trap();
  return 0;
}
