// Hashing an image from its pieces: zero runs, bytes in memory, ranges of
// the input read again.

#include "zerofit/src/image_digest.h"

#include <algorithm>
#include <array>
#include <new>
#include <variant>

#include "common/check.h"
#include "common/read_file.h"

namespace zerofit {
namespace {

// Zeros are hashed from this block, this many bytes at a time. 64 KiB:
// SHA-256 at 1.5 GB/s in zerofit, what `openssl speed -evp sha256` gives
// for blocks of that size on the same machine.
constexpr std::size_t ZERO_BLOCK_LEN = std::size_t{1} << 16;
constexpr std::array<std::uint8_t, ZERO_BLOCK_LEN> ZERO_BLOCK{};

// A copied range is read this many bytes at a time.
constexpr std::size_t READ_BLOCK_LEN = std::size_t{1} << 20;

// Counts bytes hashed across the pieces of one image.
struct Counter {
  const HashedSoFar& hashed;
  std::uint64_t so_far = 0;
  void add(std::uint64_t n) {
    so_far += n;
    if (hashed) hashed(so_far);
  }
};

void feed_zeros(digest::Hasher& hasher, std::uint64_t n, Counter& counter) {
  while (n != 0) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n, ZERO_BLOCK_LEN));
    hasher.update(std::span(ZERO_BLOCK).first(len));
    counter.add(len);
    n -= len;
  }
}

void feed_bytes(digest::Hasher& hasher, std::span<const std::uint8_t> bytes, Counter& counter) {
  // In blocks, so a long piece still moves the progress line.
  for (std::size_t at = 0; at < bytes.size(); at += READ_BLOCK_LEN) {
    const auto part = bytes.subspan(at, std::min(READ_BLOCK_LEN, bytes.size() - at));
    hasher.update(part);
    counter.add(part.size());
  }
}

// The range's data read a block at a time and its holes taken as zeros,
// each shown to the range's check before it is hashed: the walk of a copy.
std::optional<common::IoError> feed_copied(digest::Hasher& hasher, const common::CopiedRange& range,
                                           std::vector<std::uint8_t>& block, Counter& counter) {
  if (block.size() < READ_BLOCK_LEN && block.size() < range.len) {
    try {
      block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(range.len, READ_BLOCK_LEN)));
    } catch (const std::bad_alloc&) {
      return common::out_of_memory();
    }
  }
  const std::uint64_t end = range.offset + range.len;
  for (std::uint64_t at = range.offset; at < end;) {
    const auto extent = common::next_extent(*range.file, at, end);
    if (!extent) return extent.error();
    if (extent->data_begin > at) {
      if (auto error = range.check({}, extent->data_begin - at)) return error;
      feed_zeros(hasher, extent->data_begin - at, counter);
      at = extent->data_begin;
    }
    while (at < extent->data_end) {
      const auto out = std::span(block).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(extent->data_end - at, block.size())));
      if (auto error = common::pread_exact(*range.file, out, at)) return error;
      if (auto error = range.check(out, 0)) return error;
      hasher.update(out);
      counter.add(out.size());
      at += out.size();
    }
  }
  return std::nullopt;
}

std::optional<common::IoError> feed_produced(digest::Hasher& hasher, const common::ProducedRun& run,
                                             std::vector<std::uint8_t>& block, Counter& counter) {
  if (block.size() < READ_BLOCK_LEN && block.size() < run.len) {
    try {
      block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(run.len, READ_BLOCK_LEN)));
    } catch (const std::bad_alloc&) {
      return common::out_of_memory();
    }
  }
  for (std::uint64_t at = 0; at < run.len;) {
    const auto out =
        std::span(block).first(static_cast<std::size_t>(std::min<std::uint64_t>(run.len - at, block.size())));
    if (auto error = run.fill(at, out)) return error;
    hasher.update(out);
    counter.add(out.size());
    at += out.size();
  }
  return std::nullopt;
}

}  // namespace

void hash_zeros(digest::Hasher& hasher, std::uint64_t n, const HashedSoFar& hashed) {
  Counter counter{hashed};
  feed_zeros(hasher, n, counter);
}

std::optional<common::IoError> hash_pieces(digest::Hasher& hasher, std::span<const common::FilePiece> pieces,
                                           std::vector<std::uint8_t>& block, const HashedSoFar& hashed) {
  Counter counter{hashed};
  for (const common::FilePiece& piece : pieces) {
    std::optional<common::IoError> error;
    if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&piece)) {
      feed_bytes(hasher, *bytes, counter);
    } else if (const auto* zeros = std::get_if<common::ZeroRun>(&piece)) {
      feed_zeros(hasher, zeros->len, counter);
    } else if (const auto* run = std::get_if<common::ProducedRun>(&piece)) {
      error = feed_produced(hasher, *run, block, counter);
    } else {
      error = feed_copied(hasher, std::get<common::CopiedRange>(piece), block, counter);
    }
    if (error) return error;
  }
  return std::nullopt;
}

ImageDigests::ImageDigests(digest::Algorithm algorithm, std::uint64_t target_size, std::uint64_t core_len,
                           std::uint64_t shared_lead, Fill fill)
    : algorithm_(algorithm),
      target_size_(target_size),
      core_len_(core_len),
      shared_lead_(shared_lead),
      fill_(fill) {}

common::Expected<digest::Digest, common::IoError> ImageDigests::of(std::uint64_t lead_pad,
                                                                   const common::FilePiece& core,
                                                                   const HashedSoFar& hashed) {
  common::check(shared_lead_ <= lead_pad && lead_pad <= target_size_ - core_len_,
                "shared_lead <= lead_pad <= target_size - core_len");
  try {
    // The shared zeros count towards the first image's progress.
    std::uint64_t before = 0;
    if (!shared_) {
      digest::Hasher start(algorithm_);
      if (fill_ == Fill::Zeros) {
        hash_zeros(start, shared_lead_, hashed);
      } else {
        const common::FilePiece lead[] = {fill_piece(fill_, shared_lead_)};
        if (auto error = hash_pieces(start, lead, block_, hashed)) return std::move(*error);
      }
      shared_ = std::move(start);
      before = shared_lead_;
    }
    const HashedSoFar after_shared = [&](std::uint64_t n) {
      if (hashed) hashed(before + n);
    };
    digest::Hasher image = *shared_;
    const common::FilePiece pieces[] = {fill_piece(fill_, lead_pad - shared_lead_), core,
                                        fill_piece(fill_, target_size_ - core_len_ - lead_pad)};
    if (auto error = hash_pieces(image, pieces, block_, after_shared)) return std::move(*error);
    return std::move(image).finish();
  } catch (const std::bad_alloc&) {
    return common::out_of_memory();
  }
}

}  // namespace zerofit
