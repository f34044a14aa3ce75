#pragma once

// The digest of an output image, which chooses among placements that all
// have the target CRC-32: zero fill, the core, zero fill, hashed as the
// pieces the image is written from, never held whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/replace_file.h"
#include "digest/digest.h"
#include "zerofit/src/fill.h"

namespace zerofit {

// Told how many bytes have been hashed so far, now and then: for a
// progress line.
using HashedSoFar = std::function<void(std::uint64_t hashed)>;

// Feeds hasher n zero bytes, from a fixed block of zeros, so memory stays
// that block's whatever n is. Linear in n.
void hash_zeros(digest::Hasher& hasher, std::uint64_t n, const HashedSoFar& hashed = nullptr);

// Feeds hasher the bytes pieces stand for, in order: what replace_file
// would write from them. A copied range is read a block at a time from
// block, its holes hashed as zeros, and its check sees what is read, as it
// would when the range is copied: a refusal or a read that fails is the
// error. Linear in the pieces' length; throws std::bad_alloc as Hasher does.
[[nodiscard]] std::optional<common::IoError> hash_pieces(digest::Hasher& hasher,
                                                         std::span<const common::FilePiece> pieces,
                                                         std::vector<std::uint8_t>& block,
                                                         const HashedSoFar& hashed = nullptr);

// The digests of the images of one sweep, each target_size bytes: lead_pad
// fill bytes, the core, fill bytes to the end. The fill in front that
// every image still to be asked for has, shared_lead bytes of it, is hashed
// once, on first use, and each digest continues from a copy of that state.
class ImageDigests {
 public:
  // Hashes nothing yet. Constant time.
  ImageDigests(digest::Algorithm algorithm, std::uint64_t target_size, std::uint64_t core_len,
               std::uint64_t shared_lead, Fill fill = Fill::Zeros);

  // How many bytes the next of() hashes: the whole image the first time,
  // the image beyond the shared zeros after that.
  [[nodiscard]] std::uint64_t next_cost() const {
    return shared_ ? target_size_ - shared_lead_ : target_size_;
  }

  // The digest of the image with lead_pad fill bytes in front of core, the
  // core's core_len bytes as a piece (in memory, or a range of the input
  // with its check). Precondition: shared_lead <= lead_pad <= target_size -
  // core_len. Linear in next_cost(). Fails as hash_pieces does, and with
  // Kind(OutOfMemory) when memory runs out.
  [[nodiscard]] common::Expected<digest::Digest, common::IoError> of(std::uint64_t lead_pad,
                                                                     const common::FilePiece& core,
                                                                     const HashedSoFar& hashed = nullptr);

 private:
  digest::Algorithm algorithm_;
  std::uint64_t target_size_, core_len_, shared_lead_;
  Fill fill_;
  std::optional<digest::Hasher> shared_;  // after shared_lead_ zeros, once hashed
  std::vector<std::uint8_t> block_;       // for a core read from the input
};

}  // namespace zerofit
