#pragma once

// The step-by-step sweep zerofit's formula replaced, kept as the oracle the
// tests and the fuzzer compare the formula with.

#include <cstdint>
#include <string>
#include <vector>

#include "crc32/crc32.h"
#include "zerofit/src/sweep.h"
#include "zerofit/tests/images.h"

namespace zerofit {

// The step-by-step sweep the formula replaced: hash the first image (all
// fill in front), then move the core one byte forward at a time.
//
// Every image has length size, and for strings of one length CRC is affine:
// crc(x) = R(x) XOR crc(zeros), R the bare register, which is linear. So
// R(image) = image_inv XOR zeros_inv, the two complements cancelling. R
// ignores leading zero bytes, and the next image is this one with a leading
// zero byte removed and a zero byte appended: r -> (r >> 8) XOR
// crc_table[r & 0xFF]. crc_table is linear, so crc_table[r & 0xFF] =
// crc_table[image_inv & 0xFF] XOR zeros_inv_entry; complementing back with
// zeros_inv gives the step below.
inline std::string oracle_sweep(const std::vector<std::uint8_t>& core, std::uint64_t core_start,
                                std::uint64_t size, std::uint32_t target_crc) {
  const std::uint64_t total_pad = size - core.size();
  const std::uint32_t zeros_inv = ~crc32::crc32_of(std::vector<std::uint8_t>(size, 0));
  const std::uint32_t zeros_inv_entry = crc32::crc_table[zeros_inv & 0xFF];
  std::uint32_t image_inv = ~crc32::crc32_of(image(total_pad, core, size));
  std::string lines;
  for (std::uint64_t lead_pad = total_pad + 1; lead_pad-- > 0;) {
    if ((image_inv ^ target_crc) == 0xFFFFFFFF) lines += placement_line(lead_pad, core_start);
    image_inv =
        ((image_inv ^ zeros_inv) >> 8) ^ zeros_inv_entry ^ crc32::crc_table[image_inv & 0xFF] ^ zeros_inv;
  }
  return lines.empty() ? "found no match\n" : lines;
}

// Plainer still: every image built, fill bytes and all, and hashed whole,
// from all fill in front to none. Quadratic in size: small images only.
inline std::string built_images_sweep(const std::vector<std::uint8_t>& core, std::uint64_t core_start,
                                      std::uint64_t size, std::uint32_t target_crc, std::uint8_t fill) {
  std::string lines;
  for (std::uint64_t lead_pad = size - core.size() + 1; lead_pad-- > 0;) {
    if (crc32::crc32_of(image(lead_pad, core, size, fill)) == target_crc) {
      lines += placement_line(lead_pad, core_start);
    }
  }
  return lines.empty() ? "found no match\n" : lines;
}

}  // namespace zerofit
