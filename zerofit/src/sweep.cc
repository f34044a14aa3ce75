// The placements, the pad/drop lines and the output image.

#include "sweep.h"

#include <cerrno>

#include "check.h"
#include "crc32/gf32.h"
#include "io_error.h"
#include "replace_file.h"
#include "write_stream.h"

namespace zerofit {
namespace {

std::optional<Stop> write_image(const std::string& outfile, std::uint64_t lead_pad,
                                std::span<const std::uint8_t> core, std::uint64_t trail_pad) {
  const common::FilePiece pieces[] = {common::ZeroRun{lead_pad}, core, common::ZeroRun{trail_pad}};
  const auto error = common::replace_file(outfile, pieces);
  if (!error) return std::nullopt;
  const std::string description = common::record_form(error->io);
  if (error->stage == common::ReplaceError::Open) return Stop::message("couldn't open output", description);
  return Stop::description(description);
}

// Standard output must take every line; a reader that went away (a closed
// pipe) ends the run quietly, as the signal it sends usually does.
std::optional<Stop> write_line(std::ostream& out, std::string_view line) {
  const auto code = common::write_and_flush(out, line);
  if (!code) return std::nullopt;
  if (*code == EPIPE) return Stop::quietly();
  return Stop::message("couldn't write standard output", common::record_form(common::os_error(*code)));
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

std::optional<Stop> sweep(std::span<const std::uint8_t> core, std::uint64_t core_start,
                          std::uint64_t target_size, std::uint32_t target_crc,
                          const std::optional<std::string>& outfile, std::ostream& out) {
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
    if (auto stop = write_line(out, placement_line(lead_pad, core_start))) return stop;
    if (outfile) return write_image(*outfile, lead_pad, core, k);
  }
  if (found.count == 0) return write_line(out, "found no match\n");
  return std::nullopt;
}

}  // namespace zerofit
