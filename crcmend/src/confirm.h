#pragma once

// The repaired files of candidates, as digests and as the bytes written:
// made a block at a time from the copy as it is read, never a copy of the
// file.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "crcmend/src/mend.h"
#include "digest/digest.h"

namespace crcmend {

// Fills out with the copy's bytes [at, at + out.size()), or says why not.
using ReadCopy = std::function<std::optional<common::IoError>(std::uint64_t at, std::span<std::uint8_t> out)>;

// The repaired file's length, from the copy's.
[[nodiscard]] std::uint64_t repaired_len(const Mend& mend, std::uint64_t copy_len);

// The repaired file's bytes [at, at + out.size()): the copy's read through
// read, the mend applied. Precondition: within repaired_len. At most two
// reads; linear in out and in the mend's changes.
[[nodiscard]] std::optional<common::IoError> fill_repaired(const Mend& mend, const ReadCopy& read, std::uint64_t at,
                                                           std::span<std::uint8_t> out);

// Calls each(k, digest) with the digest of mends[k]'s repaired file, for k
// in order, until it returns false. Mends sorted by first_offset share the
// hashing of the bytes before them: the prefix up to each one's first
// change is hashed once and copied, so k candidates over n bytes cost
// about n + the sum of what follows each first change, read a block at a
// time. hashed, if given, is told the bytes hashed so far after each block.
// A read that fails ends the walk with its error. Throws std::bad_alloc
// as digest::Hasher does.
[[nodiscard]] std::optional<common::IoError> digest_mends(
    std::uint64_t copy_len, const ReadCopy& read, std::span<const Mend> mends, digest::Algorithm algorithm,
    const std::function<bool(std::size_t, const digest::Digest&)>& each,
    const std::function<void(std::uint64_t)>& hashed = nullptr);

// The same over a copy in memory.
void digest_mends(std::span<const std::uint8_t> bytes, std::span<const Mend> mends, digest::Algorithm algorithm,
                  const std::function<bool(std::size_t, const digest::Digest&)>& each);

// The bytes hashing mends as digest_mends does takes: for the time it will
// take and its progress.
[[nodiscard]] std::uint64_t digest_cost(std::uint64_t copy_len, std::span<const Mend> mends);

// The repaired file as spans over bytes and over new_bytes, which holds
// the changed bytes' new values and must outlive the spans.
[[nodiscard]] std::vector<std::span<const std::uint8_t>> repaired_pieces(const Mend& mend,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         std::vector<std::uint8_t>& new_bytes);

}  // namespace crcmend
