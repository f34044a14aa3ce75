// The placements, the pad/drop lines and the output image.

#include <cerrno>

#include "check.h"
#include "crc32/gf32.h"
#include "replace_file.h"
#include "io_error.h"
#include "main.h"
#include "write_stream.h"

namespace zerofit {
namespace {

void write_image(const std::string& outfile, std::uint64_t lead_pad, std::span<const std::uint8_t> core,
                 std::uint64_t trail_pad) {
  const common::FilePiece pieces[] = {common::ZeroRun{lead_pad}, core, common::ZeroRun{trail_pad}};
  if (auto error = common::replace_file(outfile, pieces)) {
    const std::string description = common::record_form(error->io);
    if (error->stage == common::ReplaceError::Open) fatal("couldn't open output", description);
    fatal_description(description);
  }
}

// Standard output must take every line; a reader that went away (a closed
// pipe) ends the run quietly, as the signal it sends usually does.
void write_line(std::ostream& out, std::string_view line) {
  const auto code = common::write_and_flush(out, line);
  if (!code) return;
  if (*code == EPIPE) fatal_quietly();
  fatal("couldn't write standard output", common::record_form(common::os_error(*code)));
}

}  // namespace

std::string placement_line(std::uint64_t lead_pad, std::uint64_t core_start) {
  if (lead_pad >= core_start) return "pad " + std::to_string(lead_pad - core_start) + "\n";
  return "drop " + std::to_string(core_start - lead_pad) + "\n";
}

Placements matching_placements(std::uint32_t core_reg, std::uint32_t image_reg, std::uint64_t max_k) {
  common::check(max_k < UINT64_MAX, "max_k < u64::MAX");
  // A core whose register is 0 stays 0 through any number of zero bytes:
  // every placement has the same CRC.
  if (core_reg == 0) return image_reg == 0 ? Placements{0, 1, max_k + 1} : Placements{};
  const auto k = crc32::byte_log(crc32::gf_mul(image_reg, crc32::gf_inv(core_reg)));
  if (!k || *k > max_k) return {};
  return {*k, crc32::GF_ORDER, (max_k - *k) / crc32::GF_ORDER + 1};
}

std::uint32_t bare_register(std::span<const std::uint8_t> bytes) {
  // For strings of one length CRC is affine: crc(x) = R(x) XOR crc(zeros).
  return crc32::crc32_of(bytes) ^ crc32::zero_run(bytes.size()).crc();
}

void sweep(std::span<const std::uint8_t> core, std::uint64_t core_start, std::uint64_t target_size,
           std::uint32_t target_crc, const std::optional<std::string>& outfile, std::ostream& out) {
  // Every image has length target_size, so crc(image) = R(image) XOR
  // crc(target_size zeros), R the bare register, which is linear. R ignores
  // the zeros in front of the core, and each zero byte behind it multiplies
  // the register by x^8. With k zero bytes behind the core an image matches
  // when R(core) * x^(8k) = target_crc XOR crc(zeros): a discrete logarithm,
  // whose solutions k repeat every 2^32 - 1 (see crc32/gf32.h).
  const std::uint64_t total_pad = target_size - core.size();  // the core is never empty
  const std::uint32_t image_reg = target_crc ^ crc32::zero_run(target_size).crc();
  const Placements found = matching_placements(bare_register(core), image_reg, total_pad);

  // Rising k is falling lead_pad: the order of a sweep from all fill in
  // front to none.
  std::uint64_t k = found.first;
  for (std::uint64_t i = 0; i < found.count; ++i, k += found.step) {
    const std::uint64_t lead_pad = total_pad - k;
    write_line(out, placement_line(lead_pad, core_start));
    if (outfile) {
      write_image(*outfile, lead_pad, core, k);
      return;
    }
  }
  if (found.count == 0) {
    write_line(out, "found no match\n");
  }
}

}  // namespace zerofit
