#pragma once

// The placement sweep: where the core may sit in the zero fill for the image
// to have the target CRC, the pad/drop line of each, and the output image.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "input.h"
#include "stop.h"

namespace zerofit {

// "pad N\n" or "drop N\n" for a match with lead_pad zero bytes in front.
[[nodiscard]] std::string placement_line(std::uint64_t lead_pad, std::uint64_t core_start);

// The placements k (zero bytes behind the core) whose image matches, as an
// arithmetic progression: first, first + step, ..., count of them, rising.
struct Placements {
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  std::uint64_t count = 0;
};

// All k in [0, max_k] with core_reg * x^(8k) = image_reg: the bare register
// of the core carried through k zero bytes equals the register the image
// must have. One discrete logarithm (crc32/gf32.h).
[[nodiscard]] Placements matching_placements(std::uint32_t core_reg, std::uint32_t image_reg,
                                             std::uint64_t max_k);

// The bare CRC-32 register of len bytes whose CRC-32 is crc: no preset, no
// final complement.
[[nodiscard]] std::uint32_t bare_register(std::uint32_t crc, std::uint64_t len);

// Finds every placement of the core in target_size bytes of zero fill, from
// all fill in front to none, whose CRC-32 is target_crc, and reports each on
// out as it is found. With an outfile the first match is written, its core
// from bytes, and nothing more is done; a core read again from the input
// file must still have the core's CRC-32, or nothing is written. The stop
// of the first line or image that could not be written, and nothing after
// it; the lines before it are out already.
[[nodiscard]] std::optional<Stop> sweep(const Core& core, const CoreBytes& bytes, std::uint64_t target_size,
                                        std::uint32_t target_crc, const std::optional<std::string>& outfile,
                                        std::ostream& out);

}  // namespace zerofit
