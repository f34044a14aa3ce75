#include "crc32/internal/bulk.h"

#include <zlib.h>

#if REPAIR_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace crc32_internal {

std::uint32_t bulk_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
  // zlib answers a null buffer with the preset value instead of the CRC.
  if (len == 0) return crc;
#if REPAIR_HAVE_ISAL
  // Same convention as zlib: the CRC so far in, the CRC after out.
  return crc32_gzip_refl(crc, data, len);
#else
  return static_cast<std::uint32_t>(crc32_z(crc, data, len));
#endif
}

}  // namespace crc32_internal
