// zerofit's placements, found by a discrete logarithm, against the
// step-by-step sweep; and its number parsers on any bytes.
//
// Input: two bytes of total zero fill (up to 1023), a byte choosing the
// target, then the core.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <vector>

#include "zerofit/src/input.h"
#include "zerofit/src/sweep.h"
#include "zerofit/tests/images.h"
#include "zerofit/tests/sweep_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zerofit::parse_target_size(text);
  (void)zerofit::parse_target_crc(text);

  if (size < 4) return 0;
  const std::uint64_t total_pad = (std::uint64_t{data[0]} << 8 | data[1]) % 1024;
  const std::vector<std::uint8_t> core(data + 3, data + size);
  const std::uint64_t image_size = core.size() + total_pad;
  // The target: the CRC of one of the placements, or of the zero image.
  const std::uint64_t lead = data[2] % (total_pad + 1);
  std::uint32_t target = crc32::crc32_of(zerofit::image(lead, core, image_size));
  if (data[2] == 255) target = crc32::crc32_of(std::vector<std::uint8_t>(image_size, 0));

  std::ostringstream out;
  const zerofit::Core found{7, core.size(), crc32::crc32_of(core)};
  if (zerofit::sweep(found, {core}, image_size, target, std::nullopt, out)) __builtin_trap();
  if (out.str() != zerofit::oracle_sweep(core, 7, image_size, target)) __builtin_trap();
  return 0;
}
