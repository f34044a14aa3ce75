/*
 * Presents a mend's result without building it: fill_repaired maps a range of the repaired file to
 * reads of the copy, and digest_mends hashes those ranges block by block. One running hasher holds
 * the unchanged bytes before the current mend's first change; each mend continues from a copy of
 * it, so mends are best given in ascending order of first change. repaired_pieces serves a copy
 * already in memory and returns spans instead of copying. The offsets in a mend's fixes must
 * ascend throughout.
 */
#include "crcmend/src/confirm.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/read_file.h"

namespace crcmend {
namespace {

// Hashing reads the copy this much at a time.
constexpr std::size_t HASH_BLOCK_LEN = std::size_t{1} << 20;

}  // namespace

std::uint64_t repaired_len(const Mend& mend, std::uint64_t copy_len) {
  return mend.mend_class == MendClass::Cut ? copy_len - mend.cut_len : copy_len;
}

std::optional<common::IoError> fill_repaired(const Mend& mend, const ReadCopy& read, std::uint64_t at,
                                             std::span<std::uint8_t> out) {
  const std::uint64_t end = at + out.size();
  if (mend.mend_class == MendClass::Cut) {
    // Before the cut the copy's own offsets; from it on, cut_len further.
    const std::uint64_t before = at < mend.cut_at ? std::min(end, mend.cut_at) - at : 0;
    if (before != 0) {
      if (auto error = read(at, out.first(before))) return error;
    }
    // With cut_at 8 and cut_len 3, a request for 10 bytes at 5 takes [5, 8) from the first read
    // and [11, 18) from this one.
    if (before < out.size()) return read(at + before + mend.cut_len, out.subspan(before));
    return std::nullopt;
  }
  if (auto error = read(at, out)) return error;
  // The binary search needs the fixes sorted by offset. It skips those that belong to earlier
  // blocks, and the loop stops at end, so a mend whose changes straddle two blocks has each
  // applied once, in its own block.
  const auto first = std::lower_bound(mend.fixes.begin(), mend.fixes.end(), at,
                                      [](const ByteFix& fix, std::uint64_t offset) { return fix.offset < offset; });
  for (auto fix = first; fix != mend.fixes.end() && fix->offset < end; ++fix) out[fix->offset - at] ^= fix->mask;
  return std::nullopt;
}

// Charges the shared prefix as one whole copy_len, then each mend what follows its first change.
// For 100 bytes and byte changes first at 10 and 60 this gives 100 + 90 + 40 = 230, where
// digest_mends hashes 60 + 90 + 40 = 190, so progress can end below the estimate.
std::uint64_t digest_cost(std::uint64_t copy_len, std::span<const Mend> mends) {
  std::uint64_t cost = copy_len, prefix = 0;
  for (const Mend& mend : mends) {
    prefix = std::max(prefix, std::min(mend.first_offset(), copy_len));
    cost += repaired_len(mend, copy_len) - std::min(prefix, repaired_len(mend, copy_len));
  }
  return cost;
}

std::optional<common::IoError> digest_mends(std::uint64_t copy_len, const ReadCopy& read, std::span<const Mend> mends,
                                            digest::Algorithm algorithm,
                                            const std::function<bool(std::size_t, const digest::Digest&)>& each,
                                            const std::function<void(std::uint64_t)>& hashed) {
  // At least one byte long, because hash_range advances by at most the block's size and would not
  // move with an empty one.
  common::ByteBuffer block(static_cast<std::size_t>(std::min<std::uint64_t>(HASH_BLOCK_LEN, std::max<std::uint64_t>(copy_len, 1))));
  std::uint64_t total = 0;
  // Hashes [from, to) of the file fill gives into hasher.
  const auto hash_range = [&](digest::Hasher& hasher, std::uint64_t from, std::uint64_t to,
                              const std::function<std::optional<common::IoError>(std::uint64_t, std::span<std::uint8_t>)>& fill)
      -> std::optional<common::IoError> {
    for (std::uint64_t at = from; at < to;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
      const std::span<std::uint8_t> piece(block.data(), len);
      if (auto error = fill(at, piece)) return error;
      hasher.update(piece);
      at += len;
      total += len;
      if (hashed) hashed(total);
    }
    return std::nullopt;
  };
  digest::Hasher prefix(algorithm);
  std::uint64_t prefix_len = 0;  // prefix holds the copy's bytes [0, prefix_len)
  for (std::size_t k = 0; k < mends.size(); ++k) {
    const Mend& mend = mends[k];
    // The bytes before the first change are the copy's own.
    const std::uint64_t first = std::min(mend.first_offset(), copy_len);
    if (first < prefix_len) {  // out of order: the prefix holds changed bytes
      prefix = digest::Hasher(algorithm);
      prefix_len = 0;
    }
    if (first > prefix_len) {
      if (auto error = hash_range(prefix, prefix_len, first, read)) return error;
      prefix_len = first;
    }
    // A copy, since finish uses up the hasher and prefix has to go on to the next mend.
    digest::Hasher hasher = prefix;
    const std::uint64_t len = repaired_len(mend, copy_len);
    if (auto error = hash_range(hasher, std::min(prefix_len, len), len, [&](std::uint64_t at, std::span<std::uint8_t> out) {
          return fill_repaired(mend, read, at, out);
        })) {
      return error;
    }
    // Stopping early is the caller's choice and not a failure, so it too ends in nullopt.
    if (!each(k, std::move(hasher).finish())) break;
  }
  return std::nullopt;
}

void digest_mends(std::span<const std::uint8_t> bytes, std::span<const Mend> mends, digest::Algorithm algorithm,
                  const std::function<bool(std::size_t, const digest::Digest&)>& each) {
  // This read cannot report an error, which is why the result of the walk below can be dropped.
  const ReadCopy read = [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<common::IoError> {
    std::memcpy(out.data(), bytes.data() + at, out.size());
    return std::nullopt;
  };
  (void)digest_mends(bytes.size(), read, mends, algorithm, each);
}

std::vector<std::span<const std::uint8_t>> repaired_pieces(const Mend& mend, std::span<const std::uint8_t> bytes,
                                                           std::vector<std::uint8_t>& new_bytes) {
  std::vector<std::span<const std::uint8_t>> pieces;
  if (mend.mend_class == MendClass::Cut) {
    pieces.push_back(bytes.first(mend.cut_at));
    pieces.push_back(bytes.subspan(mend.cut_at + mend.cut_len));
    return pieces;
  }
  std::uint64_t at = 0;
  // Sized first: the spans point into it.
  new_bytes.resize(mend.fixes.size());
  // Each fix adds the untouched run before it and its one new byte. Fixes at 0, 50 and 99 of 100
  // bytes give an empty run, byte 0, [1, 50), byte 50, [51, 99), byte 99 and an empty tail. An
  // offset below at would make the run's length wrap around.
  for (std::size_t k = 0; k < mend.fixes.size(); ++k) {
    const ByteFix& fix = mend.fixes[k];
    new_bytes[k] = static_cast<std::uint8_t>(bytes[fix.offset] ^ fix.mask);
    pieces.push_back(bytes.subspan(at, fix.offset - at));
    pieces.push_back(std::span<const std::uint8_t>(&new_bytes[k], 1));
    at = fix.offset + 1;
  }
  pieces.push_back(bytes.subspan(at));
  return pieces;
}

}  // namespace crcmend
