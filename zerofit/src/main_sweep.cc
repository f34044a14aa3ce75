// The placement sweep and the output image.

#include <cstdlib>
#include <iostream>
#include <memory>

#include "files.h"
#include "io_error.h"
#include "main.h"

namespace zerofit {
namespace {

// total_pad zero bytes. calloc leaves untouched pages unmapped, so a large
// fill costs address space, not memory, until the output file is written.
struct ZeroFill {
  explicit ZeroFill(std::uint64_t len)
      : bytes(len == 0 ? nullptr : static_cast<std::uint8_t*>(std::calloc(len, 1))), size(len) {
    if (len != 0 && !bytes) fatal("couldn't allocate zero fill", common::record_form(common::out_of_memory()));
  }
  std::span<const std::uint8_t> first(std::uint64_t n) const { return {bytes.get(), n}; }
  std::span<const std::uint8_t> from(std::uint64_t n) const { return {bytes.get() + n, size - n}; }

  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes;
  std::uint64_t size;
};

void write_image(const std::string& outfile, const ZeroFill& zeros, std::uint64_t lead_pad,
                 std::span<const std::uint8_t> core) {
  const std::span<const std::uint8_t> pieces[] = {zeros.first(lead_pad), core, zeros.from(lead_pad)};
  if (auto error = common::replace_file(outfile, pieces)) {
    const std::string description = common::record_form(error->io);
    if (error->stage == common::ReplaceError::Open) fatal("couldn't open output", description);
    throw FatalStop{description};
  }
}

}  // namespace

std::string placement_line(std::uint64_t lead_pad, std::uint64_t core_start) {
  if (lead_pad >= core_start) return "pad " + std::to_string(lead_pad - core_start) + "\n";
  return "drop " + std::to_string(core_start - lead_pad) + "\n";
}

std::vector<std::uint64_t> matching_steps(std::uint32_t image_inv, std::uint64_t count,
                                          std::uint32_t target_crc, std::uint32_t zeros_inv) {
  // CRC(image) = target_crc exactly when image_inv = NOT target_crc.
  const std::uint32_t match_inv = ~target_crc;
  std::vector<std::uint64_t> steps;
  if (count < SWEEP_LANES * MIN_SWEEP_LANE_LEN) {
    const std::uint32_t zeros_inv_entry = common::crc_table[zeros_inv & 0xFF];
    for (std::uint64_t k = 0; k < count; ++k) {
      if (image_inv == match_inv) steps.push_back(k);
      image_inv = next_image_inv(image_inv, zeros_inv, zeros_inv_entry);
    }
    return steps;
  }
  // Each step waits for the one before, so one chain is bound by its
  // latency. With r = image_inv XOR zeros_inv (the bare register of the
  // image, see next_image_inv) a step is r -> Z(r), one zero byte, and k
  // steps are Z^k: lane l starts l * len steps ahead, and the lanes step
  // side by side.
  const std::uint64_t len = count / SWEEP_LANES;  // the last lane takes the remainder
  const std::uint32_t match_reg = match_inv ^ zeros_inv;
  std::array<std::uint32_t, SWEEP_LANES> reg;
  for (std::size_t l = 0; l < SWEEP_LANES; ++l) {
    reg[l] = common::crc_zero_shift(image_inv ^ zeros_inv, l * len);
  }
  std::array<std::vector<std::uint64_t>, SWEEP_LANES> found;
  for (std::uint64_t k = 0; k < len; ++k) {
    bool any = false;
    for (std::size_t l = 0; l < SWEEP_LANES; ++l) any |= reg[l] == match_reg;
    if (any) [[unlikely]] {
      for (std::size_t l = 0; l < SWEEP_LANES; ++l) {
        if (reg[l] == match_reg) found[l].push_back(l * len + k);
      }
    }
    for (std::size_t l = 0; l < SWEEP_LANES; ++l) reg[l] = common::crc_reg_byte(reg[l], 0);
  }
  std::uint32_t last = reg[SWEEP_LANES - 1];
  for (std::uint64_t k = SWEEP_LANES * len; k < count; ++k) {
    if (last == match_reg) found[SWEEP_LANES - 1].push_back(k);
    last = common::crc_reg_byte(last, 0);
  }
  for (const auto& lane : found) steps.insert(steps.end(), lane.begin(), lane.end());
  return steps;
}

void sweep(std::span<const std::uint8_t> core, std::uint64_t core_start, std::uint64_t target_size,
           std::uint32_t target_crc, const std::optional<std::string>& outfile, std::ostream& out) {
  const std::uint64_t total_pad = target_size - core.size();
  const std::uint32_t zeros_inv = ~common::zero_run(target_size).crc();
  const ZeroFill zeros(total_pad);

  // The first image, all fill in front: the fill's CRC comes from the zero
  // run rather than a pass over the fill, then the core is hashed once.
  common::Crc32Hasher first = common::zero_run(total_pad);
  first.update(core);
  std::uint32_t image_inv = ~first.crc();

  // Placements lead_pad = total_pad down to 0, a block at a time, so each
  // match is printed soon after the sweep passes it.
  bool found = false;
  std::uint64_t lead_pad = total_pad;
  // The core is never empty, so total_pad + 1 cannot wrap.
  for (std::uint64_t left = total_pad + 1; left != 0;) {
    const std::uint64_t count = std::min(left, SWEEP_BLOCK);
    for (const std::uint64_t step : matching_steps(image_inv, count, target_crc, zeros_inv)) {
      out << placement_line(lead_pad - step, core_start) << std::flush;
      if (outfile) {
        write_image(*outfile, zeros, lead_pad - step, core);
        return;
      }
      found = true;
    }
    image_inv = common::crc_zero_shift(image_inv ^ zeros_inv, count) ^ zeros_inv;
    lead_pad -= count;
    left -= count;
  }
  if (!found) out << "found no match\n" << std::flush;
}

}  // namespace zerofit
