#pragma once

// Images of a core in zero fill, made the plain way, for the tests and the
// fuzzer to hash and compare zerofit's answers with.

#include <cstdint>
#include <span>
#include <vector>

#include "crc32/crc32.h"

namespace zerofit {

// The size bytes of an image with core after lead fill bytes and fill
// after it: zeros, or the 0xFF of erased flash. lead + core.size() <= size.
inline std::vector<std::uint8_t> image(std::uint64_t lead, std::span<const std::uint8_t> core,
                                       std::uint64_t size, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> img(lead, fill);
  img.insert(img.end(), core.begin(), core.end());
  img.resize(size, fill);
  return img;
}

// The CRC-32 of lead zero bytes, core and trail zero bytes, for images of
// any size: from zero runs rather than the image's bytes.
inline std::uint32_t image_crc(std::uint64_t lead, std::span<const std::uint8_t> core, std::uint64_t trail) {
  crc32::Crc32Hasher h = crc32::zero_run(lead);
  h.update(core);
  h.combine(crc32::zero_run(trail));
  return h.crc();
}

}  // namespace zerofit
