// How a seekable source is shared between threads: each takes an equal
// share of the source's data, not of its length, since a hole is crossed
// without being read.

#include "gapseek/src/scan/partition.h"

#include <algorithm>

namespace gapseek {
namespace {

// Data extents are listed up to this many; a source in more fragments is
// shared by length.
constexpr std::size_t EXTENTS_MAX = 1 << 16;

}  // namespace

unsigned segment_count(std::uint64_t source_len, std::uint64_t window_len, const ScanTuning& tuning) {
  if (tuning.threads <= 1 || source_len <= window_len) return 1;
  const std::uint64_t least = std::max<std::uint64_t>({tuning.min_segment_len, window_len, 1});
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>((source_len - window_len) / least, 1, tuning.threads));
}

std::optional<Extents> data_extents(const common::Fd& file, std::uint64_t from, std::uint64_t to,
                                    std::size_t max) {
  Extents extents;
  for (std::uint64_t at = from; at < to;) {
    const auto extent = common::next_extent(file, at, to);
    if (!extent) return std::nullopt;
    if (extent->data_begin == extent->data_end) break;
    if (extents.size() == max) return std::nullopt;
    extents.emplace_back(extent->data_begin, extent->data_end);
    at = extent->data_end;
  }
  return extents;
}

std::vector<std::uint64_t> split_by_data(const Extents& extents, std::uint64_t from, std::uint64_t to,
                                         unsigned segments) {
  std::uint64_t total = 0;
  for (const auto& [begin, end] : extents) total += end - begin;
  std::vector<std::uint64_t> starts{from};
  if (total == 0) {
    for (unsigned s = 1; s < segments; ++s) starts.push_back(from + (to - from) / segments * s);
    return starts;
  }
  // The k-th start is where the data before it first reaches k shares.
  std::uint64_t before = 0;  // data in the extents passed
  auto extent = extents.begin();
  for (unsigned k = 1; k < segments; ++k) {
    const std::uint64_t want = total / segments * k;
    while (before + (extent->second - extent->first) <= want) before += extent->second - extent++->first;
    starts.push_back(std::max(starts.back(), extent->first + (want - before)));
  }
  return starts;
}

std::vector<std::uint64_t> segment_starts(const common::Fd& source, std::uint64_t window_len,
                                          std::uint64_t source_len, const ScanTuning& tuning) {
  const std::uint64_t from = window_len;
  const auto extents = data_extents(source, from, source_len, EXTENTS_MAX);
  std::uint64_t data = source_len - from;
  if (extents) {
    data = 0;
    for (const auto& [begin, end] : *extents) data += end - begin;
  }
  const unsigned segments = segment_count(data + from, from, tuning);
  if (segments <= 1) return {from};
  return split_by_data(extents.value_or(Extents{{from, source_len}}), from, source_len, segments);
}

}  // namespace gapseek
