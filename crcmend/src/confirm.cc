#include "crcmend/src/confirm.h"

#include <utility>

namespace crcmend {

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

void digest_mends(std::span<const std::uint8_t> bytes, std::span<const Mend> mends, digest::Algorithm algorithm,
                  const std::function<bool(std::size_t, const digest::Digest&)>& each) {
  digest::Hasher prefix(algorithm);
  std::uint64_t hashed = 0;  // prefix holds bytes [0, hashed)
  for (std::size_t k = 0; k < mends.size(); ++k) {
    const std::uint64_t first = mends[k].first_offset();
    if (first > hashed) {
      prefix.update(bytes.subspan(hashed, first - hashed));
      hashed = first;
    }
    digest::Hasher hasher = prefix;
    std::vector<std::uint8_t> new_bytes;
    const auto pieces = repaired_pieces(mends[k], bytes, new_bytes);
    // The pieces' bytes before `hashed` are in the prefix already.
    std::uint64_t skip = hashed;
    for (const auto piece : pieces) {
      const std::uint64_t dropped = std::min<std::uint64_t>(skip, piece.size());
      hasher.update(piece.subspan(dropped));
      skip -= dropped;
    }
    if (!each(k, std::move(hasher).finish())) return;
  }
}

}  // namespace crcmend
