/*
 * Gives one way to read the copy whether it lies in an open file or in memory, and runs the two
 * sequential passes on top of it. crcs_of comes first: its two CRCs are what cuts_of hands to
 * CutScan, with head_len equal to the number of bytes to be cut. cuts_of then feeds the scan pairs
 * of equally long blocks that lie that distance apart. A failed read ends either pass with its
 * error and no partial result.
 */
#include "crcmend/src/copy.h"

#include <algorithm>

#include "crcmend/src/search.h"

namespace crcmend {

common::Expected<std::span<const std::uint8_t>, common::IoError> Copy::view(std::uint64_t at,
                                                                           std::span<std::uint8_t> buffer) const {
  // For a copy in memory, buffer only supplies the length and stays unwritten. Callers must use
  // the returned span, which here lives as long as the Copy's own bytes.
  if (!file_) return std::span<const std::uint8_t>(bytes_).subspan(at, buffer.size());
  if (auto error = common::pread_exact(*file_, buffer, at)) return std::move(*error);
  return std::span<const std::uint8_t>(buffer);
}

ReadCopy Copy::reader() const {
  return [this](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<common::IoError> {
    if (!file_) {
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
      return std::nullopt;
    }
    return common::pread_exact(*file_, out, at);
  };
}

common::Expected<CopyCrcs, common::IoError> crcs_of(const Copy& copy, std::uint64_t head_len,
                                                    const std::function<void(std::uint64_t)>& done) {
  common::ByteBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(PASS_BLOCK_LEN, copy.size())));
  CopyCrcs crcs;
  for (std::uint64_t at = 0; at < copy.size();) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), copy.size() - at));
    const auto block = copy.view(at, std::span(buffer).first(len));
    if (!block) return block.error();
    // Has to run before crcs.copy takes in this block, while it still covers just the bytes before
    // at. When the head spans blocks, each one overwrites the value: a head of 1 MiB + 5 gets the
    // first block's CRC, then that CRC extended by 5 bytes.
    if (at < head_len) {
      crcs.head = crc32::extend(crcs.copy, block->first(static_cast<std::size_t>(std::min<std::uint64_t>(len, head_len - at))));
    }
    crcs.copy = crc32::extend(crcs.copy, *block);
    at += len;
    done(at);
  }
  return crcs;
}

common::Expected<std::vector<Mend>, common::IoError> cuts_of(const Copy& copy, std::uint64_t target_len,
                                                             crc32::Crc copy_crc, crc32::Crc head_crc,
                                                             crc32::Crc target_crc,
                                                             const std::function<void(std::uint64_t)>& done,
                                                             crc32::Kernel kernel) {
  // The subtraction is unsigned, so a copy shorter than the target would wrap to a huge distance.
  const std::uint64_t e = copy.size() - target_len;
  CutScan scan(copy.size(), target_len, copy_crc, head_crc, target_crc, kernel);
  const auto block_len = static_cast<std::size_t>(std::min<std::uint64_t>(PASS_BLOCK_LEN, std::max<std::uint64_t>(target_len, 1)));
  // A short cut: the block and the e bytes after it in one read, lead and
  // trail within it (1 GiB: 0.35 s to 0.31 s, a copy from the page cache
  // fewer). A long one: two reads.
  const bool together = e <= PASS_BLOCK_LEN;
  common::ByteBuffer lead_buffer(together ? block_len + static_cast<std::size_t>(e) : block_len);
  common::ByteBuffer trail_buffer(together ? 0 : block_len);
  for (std::uint64_t at = 0; at < target_len;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(block_len, target_len - at));
    if (together) {
      const auto both = copy.view(at, std::span(lead_buffer).first(len + static_cast<std::size_t>(e)));
      if (!both) return both.error();
      // The two spans overlap when e is below len: with e = 7, lead is [0, len) and trail [7, len
      // + 7) of the same buffer.
      scan.feed(both->first(len), both->subspan(static_cast<std::size_t>(e), len));
    } else {
      const auto lead = copy.view(at, std::span(lead_buffer).first(len));
      if (!lead) return lead.error();
      const auto trail = copy.view(at + e, std::span(trail_buffer).first(len));
      if (!trail) return trail.error();
      scan.feed(*lead, *trail);
    }
    at += len;
    done(at);
  }
  return scan.found();
}

}  // namespace crcmend
