// The placements, the pad/drop lines and the output image.

#include "zerofit/src/sweep.h"

#include <memory>
#include <vector>

#include "common/check.h"
#include "common/io_error.h"
#include "common/keyed_hash.h"
#include "common/progress.h"
#include "common/replace_file.h"
#include "common/write_stream.h"
#include "crc32/gf32.h"
#include "zerofit/src/image_digest.h"

namespace zerofit {
namespace {

common::IoError input_changed() { return common::changed_while_read("input changed while it was read"); }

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
                                const CoreBytes& bytes, std::uint64_t trail_pad, Fill fill) {
  std::vector<common::FilePiece> pieces{fill_piece(fill, lead_pad)};
  if (bytes.file) {
    pieces.emplace_back(core_copied(core, bytes));
  } else {
    pieces.emplace_back(bytes.memory);
  }
  pieces.emplace_back(fill_piece(fill, trail_pad));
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

// The matches, each image hashed and its line written with its digest;
// with an outfile the first that has the target digest is written.
std::optional<Stop> sweep_by_digest(const Core& core, const CoreBytes& bytes, std::uint64_t target_size,
                                    const Placements& found, const std::optional<std::string>& outfile,
                                    std::ostream& out, const SweepOptions& options) {
  if (found.count == 0) return write_stdout(out, "found no match\n");
  const digest::Digest& target = *options.target_digest;
  const std::uint64_t total_pad = target_size - core.core_len;
  // lead_pad falls along the sweep: the last match's zeros in front are
  // every match's.
  const std::uint64_t shared_lead = total_pad - (found.first + found.step * (found.count - 1));
  ImageDigests digests(target.algorithm(), target_size, core.core_len, shared_lead, options.fill);
  std::uint64_t k = found.first;
  for (std::uint64_t i = 0; i < found.count; ++i, k += found.step) {
    const std::uint64_t lead_pad = total_pad - k;
    const common::FilePiece core_piece =
        bytes.file ? common::FilePiece(core_copied(core, bytes)) : common::FilePiece(bytes.memory);
    std::optional<digest::Digest> image_digest;
    {
      common::Progress progress(options.progress_fd, digests.next_cost());
      auto hashed = digests.of(lead_pad, core_piece, [&](std::uint64_t n) { progress.update(n); });
      if (!hashed) return Stop::message("couldn't read file", common::record_form(hashed.error()));
      image_digest = *hashed;
    }  // the progress line erased before the line is written
    if (auto stop = write_stdout(out, checked_line(lead_pad, core.core_start, *image_digest, target))) {
      return stop;
    }
    if (outfile && *image_digest == target) return write_image(*outfile, lead_pad, core, bytes, k, options.fill);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Stop> write_stdout(std::ostream& out, std::string_view text) {
  const auto code = common::write_and_flush(out, text);
  if (!code) return std::nullopt;
  if (common::stops_quietly(*code)) return Stop::quietly();
  return Stop::message("couldn't write standard output", common::record_form(common::os_error(*code)));
}

std::string checked_line(std::uint64_t lead_pad, std::uint64_t core_start, const digest::Digest& digest,
                         const digest::Digest& target) {
  std::string line = placement_line(lead_pad, core_start);
  line.pop_back();  // its line feed, which goes after the verdict
  return line + digest::verdict(digest, target) + "\n";
}

std::string several_matches_note(std::uint64_t count) {
  return std::to_string(count) +
         " placements match; the first was written. Give the image's MD5, SHA-1 or SHA-256 as a fifth "
         "argument to write the one that has it.\n";
}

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
                          std::ostream& out, const SweepOptions& options) {
  // Every image has length target_size, so crc(image) = R(image) XOR
  // crc(target_size zeros), R the bare register, which is linear. R ignores
  // the zeros in front of the core, and each zero byte behind it multiplies
  // the register by x^8. With k zero bytes behind the core an image matches
  // when R(core) * x^(8k) = target_crc XOR crc(zeros): a discrete logarithm,
  // whose solutions k repeat every 2^32 - 1 (see crc32/gf32.h).
  //
  // In 0xFF fill the same sweep runs on the complement of every image,
  // which is the complemented core in zero fill: both CRCs are complemented
  // first (the identity in fill.cc), and each placement keeps its k.
  const bool ones = options.fill == Fill::Ones;
  const std::uint32_t core_crc = ones ? complemented_crc(core.crc, core.core_len) : core.crc;
  const std::uint32_t image_crc = ones ? complemented_crc(target_crc, target_size) : target_crc;
  const std::uint64_t total_pad = target_size - core.core_len;
  const std::uint32_t image_reg = image_crc ^ crc32::zero_run(target_size).crc();
  const Placements found = matching_placements(bare_register(core_crc, core.core_len), image_reg, total_pad);

  // Rising k is falling lead_pad: the order of a sweep from all fill in
  // front to none.
  if (options.target_digest) return sweep_by_digest(core, bytes, target_size, found, outfile, out, options);
  std::uint64_t k = found.first;
  for (std::uint64_t i = 0; i < found.count; ++i, k += found.step) {
    const std::uint64_t lead_pad = total_pad - k;
    if (auto stop = write_stdout(out, placement_line(lead_pad, core.core_start))) return stop;
    if (outfile) {
      auto stop = write_image(*outfile, lead_pad, core, bytes, k, options.fill);
      // Several images had the CRC-32 and only the first was written: a
      // chance match, not the original, may be what was written.
      if (!stop && found.count > 1 && options.terminal) {
        *options.terminal << several_matches_note(found.count) << std::flush;
      }
      return stop;
    }
  }
  if (found.count == 0) return write_stdout(out, "found no match\n");
  return std::nullopt;
}

}  // namespace zerofit
