#pragma once

// How the threads of a scan share a seekable source: one segment each, of
// an equal share of its data.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/read_file.h"
#include "gapseek/src/scan/tuning.h"

namespace gapseek {

// How many threads share a source of source_len bytes: one, or as many as
// tuning allows with each segment at least its least length.
[[nodiscard]] unsigned segment_count(std::uint64_t source_len, std::uint64_t window_len,
                                     const ScanTuning& tuning);

// Where a source holds data, as [begin, end) extents in order; a hole is
// crossed without being read (hole_crossing.h), so threads share the data, not the
// length.
using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The data of a seekable source between from and to; nothing when the file
// system cannot tell, or when there are more than max extents (a file in
// many fragments, taken as all data, not listed at length).
[[nodiscard]] std::optional<Extents> data_extents(const common::Fd& file, std::uint64_t from,
                                                  std::uint64_t to, std::size_t max);

// Where each of `segments` segments of [from, to) starts so that each holds
// an equal share of the data in extents (which lie in that range): the
// first at from, rising. Equal lengths when there is no data.
[[nodiscard]] std::vector<std::uint64_t> split_by_data(const Extents& extents, std::uint64_t from,
                                                       std::uint64_t to, unsigned segments);

// Where each thread's segment of a seekable source of source_len bytes
// starts, for a window of window_len bytes: as many as tuning allows with
// each at least its least share of the data, one (at window_len) when that
// is all.
[[nodiscard]] std::vector<std::uint64_t> segment_starts(const common::Fd& source, std::uint64_t window_len,
                                                        std::uint64_t source_len, const ScanTuning& tuning);

}  // namespace gapseek
