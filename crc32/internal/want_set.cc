#include "crc32/internal/want_set.h"

#include <bit>

#include "common/check.h"

namespace crc32::internal {
namespace {

// The bitmap has at least 2^FILTER_SPARSITY times as many bits as there are
// wants, so about one register in 2^FILTER_SPARSITY to 2^(FILTER_SPARSITY + 1)
// that is not wanted passes it.
constexpr unsigned FILTER_SPARSITY = 8;
// At most 2^23 bits, 1 MiB: a core's second-level cache. Past about 30,000
// wants the bitmap fills up beyond the sparsity above.
constexpr unsigned MAX_FILTER_BITS = 23;
// At least a cache line's worth, however few the wants.
constexpr unsigned MIN_FILTER_BITS = 9;

}  // namespace

WantSet::WantSet(std::span<const Crc> wants) {
  common::check(!wants.empty(), "!wants.is_empty()");
  regs_.reserve(wants.size());
  for (const Crc want : wants) regs_.push_back(static_cast<std::uint32_t>(to_register(want)));
  std::sort(regs_.begin(), regs_.end());
  regs_.erase(std::unique(regs_.begin(), regs_.end()), regs_.end());
  if (single()) return;

  const unsigned bits = std::clamp<unsigned>(std::bit_width(regs_.size()) + FILTER_SPARSITY, MIN_FILTER_BITS,
                                             MAX_FILTER_BITS);
  filter_.assign(std::size_t{1} << (bits - 5), 0);
  const Filter filter = this->filter();
  for (const std::uint32_t reg : regs_) filter_[(reg >> 5) & filter.mask] |= std::uint32_t{1} << (reg & 31);
}

}  // namespace crc32::internal
