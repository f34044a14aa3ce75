// The placements, the pad/drop lines and the output image.

#include "sweep.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "check.h"
#include "crc32/gf32.h"
#include "io_error.h"
#include "keyed_hash.h"
#include "replace_file.h"
#include "write_stream.h"

namespace zerofit {
namespace {

common::IoError input_changed() {
  return {common::IoError::Form::Fixed, 0, "InvalidData", "input changed while it was read"};
}

// The image's core read again from the input, block by block, must have the
// keyed digest the input had when it was read: else bytes other than the
// ones swept could be published under the reported placement. Not its
// CRC-32, which four bytes changed on purpose keep (common/keyed_hash.h).
// (A file written in place is made once before it is written, so the copy
// may pass twice; each pass starts over.)
common::CopiedRange core_copied(const Core& core, const CoreBytes& bytes) {
  struct Seen {
    std::uint64_t len = 0;
    std::optional<common::SparseKeyedDigest> digest;
  };
  // Shared: a copy's check is copied, its state is not.
  auto seen = std::make_shared<Seen>();
  return {bytes.file, core.core_start, core.core_len,
          [&core, want = bytes.digest, seen](std::span<const std::uint8_t> data,
                                             std::uint64_t zeros) -> std::optional<common::IoError> {
            if (seen->len == 0 || seen->len == core.core_len)
              *seen = {0, common::SparseKeyedDigest(core.core_start)};
            if (zeros != 0) {
              seen->digest->zeros(zeros);
            } else {
              seen->digest->bytes(data);
            }
            seen->len += zeros + data.size();
            if (seen->len == core.core_len && seen->digest->finish() != want) return input_changed();
            return std::nullopt;
          }};
}

std::optional<Stop> write_image(const std::string& outfile, std::uint64_t lead_pad, const Core& core,
                                const CoreBytes& bytes, std::uint64_t trail_pad) {
  std::vector<common::FilePiece> pieces{common::ZeroRun{lead_pad}};
  if (bytes.file) {
    pieces.emplace_back(core_copied(core, bytes));
  } else {
    pieces.emplace_back(bytes.memory);
  }
  pieces.emplace_back(common::ZeroRun{trail_pad});
  const auto error = common::replace_file(outfile, pieces, std::span(&bytes.input, 1));
  if (!error) return std::nullopt;
  std::string description = common::record_form(error->io);
  if (error->left_incomplete) description += "\nthe output file is left incomplete: it was written in place";
  switch (error->stage) {
    case common::ReplaceError::Open: return Stop::message("couldn't open output", description);
    case common::ReplaceError::Produce: return Stop::message("couldn't read file", description);
    case common::ReplaceError::Write: break;
  }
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

std::uint32_t bare_register(std::uint32_t crc, std::uint64_t len) {
  // For strings of one length CRC is affine: crc(x) = R(x) XOR crc(zeros).
  return crc ^ crc32::zero_run(len).crc();
}

std::optional<Stop> sweep(const Core& core, const CoreBytes& bytes, std::uint64_t target_size,
                          std::uint32_t target_crc, const std::optional<std::string>& outfile,
                          std::ostream& out) {
  // Every image has length target_size, so crc(image) = R(image) XOR
  // crc(target_size zeros), R the bare register, which is linear. R ignores
  // the zeros in front of the core, and each zero byte behind it multiplies
  // the register by x^8. With k zero bytes behind the core an image matches
  // when R(core) * x^(8k) = target_crc XOR crc(zeros): a discrete logarithm,
  // whose solutions k repeat every 2^32 - 1 (see crc32/gf32.h).
  const std::uint64_t total_pad = target_size - core.core_len;
  const std::uint32_t image_reg = target_crc ^ crc32::zero_run(target_size).crc();
  const Placements found = matching_placements(bare_register(core.crc, core.core_len), image_reg, total_pad);

  // Rising k is falling lead_pad: the order of a sweep from all fill in
  // front to none.
  std::uint64_t k = found.first;
  for (std::uint64_t i = 0; i < found.count; ++i, k += found.step) {
    const std::uint64_t lead_pad = total_pad - k;
    if (auto stop = write_line(out, placement_line(lead_pad, core.core_start))) return stop;
    if (outfile) return write_image(*outfile, lead_pad, core, bytes, k);
  }
  if (found.count == 0) return write_line(out, "found no match\n");
  return std::nullopt;
}

}  // namespace zerofit
