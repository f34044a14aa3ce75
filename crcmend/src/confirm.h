#pragma once

// The repaired files of candidates, as digests and as the pieces written:
// never a copy of the file.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "crcmend/src/mend.h"
#include "digest/digest.h"

namespace crcmend {

// Calls each(k, digest) with the digest of mends[k]'s repaired file, for k
// in order, until it returns false. Mends sorted by first_offset share the
// hashing of the bytes before them: the prefix up to each one's first
// change is hashed once and copied, so k candidates over n bytes cost
// about n + the sum of what follows each first change. Throws
// std::bad_alloc as digest::Hasher does.
void digest_mends(std::span<const std::uint8_t> bytes, std::span<const Mend> mends, digest::Algorithm algorithm,
                  const std::function<bool(std::size_t, const digest::Digest&)>& each);

// The repaired file as spans over bytes and over new_bytes, which holds
// the changed bytes' new values and must outlive the spans.
[[nodiscard]] std::vector<std::span<const std::uint8_t>> repaired_pieces(const Mend& mend,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         std::vector<std::uint8_t>& new_bytes);

}  // namespace crcmend
