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

void sweep(std::span<const std::uint8_t> core, std::uint64_t core_start, std::uint64_t target_size,
           std::uint32_t target_crc, const std::optional<std::string>& outfile, std::ostream& out) {
  const std::uint64_t total_pad = target_size - core.size();
  const std::uint32_t zeros_inv = ~common::zero_run(target_size).crc();
  const std::uint32_t zeros_inv_entry = common::crc_table[zeros_inv & 0xFF];
  const ZeroFill zeros(total_pad);

  // The first image, all fill in front: the fill's CRC comes from the zero
  // run rather than a pass over the fill, then the core is hashed once.
  common::Crc32Hasher first = common::zero_run(total_pad);
  first.update(core);
  std::uint32_t image_inv = ~first.crc();

  // CRC(image) = target_crc exactly when image_inv = NOT target_crc.
  const std::uint32_t match_inv = ~target_crc;
  bool found = false;
  for (std::uint64_t lead_pad = total_pad;; --lead_pad) {
    if (image_inv == match_inv) {
      out << placement_line(lead_pad, core_start) << std::flush;
      if (outfile) {
        write_image(*outfile, zeros, lead_pad, core);
        return;
      }
      found = true;
    }
    if (lead_pad == 0) break;
    image_inv = next_image_inv(image_inv, zeros_inv, zeros_inv_entry);
  }
  if (!found) out << "found no match\n" << std::flush;
}

}  // namespace zerofit
