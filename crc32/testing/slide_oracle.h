#pragma once

// The straightforward slide that every kernel is checked against, and the
// kernels this processor runs: shared by the library's tests, the scan's
// tests and the fuzz target.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crc32/crc32.h"
#include "crc32/roll.h"
#include "crc32/slide.h"

namespace crc32::testing {

inline std::vector<Kernel> kernels_here() {
  std::vector<Kernel> kernels = {Kernel::Serial, Kernel::Portable};
  if (kernel_supported(Kernel::Avx512)) kernels.push_back(Kernel::Avx512);
  if (kernel_supported(Kernel::Gfni)) kernels.push_back(Kernel::Gfni);
  return kernels;
}

// The oracle: one RollingCrc pushed a byte at a time, each push checked
// against a fresh CRC-32 of the window. The CRC-32 of every window of length
// n, in order, or nothing if a push gave a wrong CRC. Costs n times the
// stream's length: compute it once for all the CRCs sought in one stream.
inline std::optional<std::vector<std::uint32_t>> oracle_window_crcs(std::span<const std::uint8_t> stream,
                                                                    std::size_t n) {
  std::vector<std::uint32_t> crcs;
  RollingCrc roll(std::vector<std::uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)));
  crcs.push_back(roll.crc());
  for (std::size_t i = n; i < stream.size(); ++i) {
    const std::uint32_t crc = roll.push(stream[i]);
    if (crc != crc32_of(stream.subspan(i + 1 - n, n))) return std::nullopt;
    crcs.push_back(crc);
  }
  return crcs;
}

// The offsets of the windows whose CRC-32 is want, from oracle_window_crcs.
inline std::vector<std::uint64_t> offsets_of(const std::vector<std::uint32_t>& window_crcs,
                                             std::uint32_t want) {
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < window_crcs.size(); ++i) {
    if (window_crcs[i] == want) offsets.push_back(i);
  }
  return offsets;
}

// The windows whose CRC-32 is any of wants, from oracle_window_crcs: each
// one's offset and CRC-32, in order.
inline std::vector<std::pair<std::uint64_t, std::uint32_t>> matches_of(const std::vector<std::uint32_t>& window_crcs,
                                                                      const std::vector<std::uint32_t>& wants) {
  const std::unordered_set<std::uint32_t> wanted(wants.begin(), wants.end());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> matches;
  for (std::size_t i = 0; i < window_crcs.size(); ++i) {
    if (wanted.contains(window_crcs[i])) matches.emplace_back(i, window_crcs[i]);
  }
  return matches;
}

// The offsets of the windows of length n with CRC-32 want, by the oracle, or
// nothing if a push gave a wrong CRC.
inline std::optional<std::vector<std::uint64_t>> oracle_offsets(std::span<const std::uint8_t> stream,
                                                                std::size_t n, std::uint32_t want) {
  const auto crcs = oracle_window_crcs(stream, n);
  if (!crcs) return std::nullopt;
  return offsets_of(*crcs, want);
}

// The slider over the same stream, handed spans of span_len bytes in turn,
// leaving bytes taken from the stream itself. Nothing if the CRC-32 it
// returned after a span was not that of the window there.
inline std::optional<std::vector<std::uint64_t>> slid_offsets(std::span<const std::uint8_t> stream,
                                                              std::size_t n, std::uint32_t want, Kernel kernel,
                                                              std::size_t span_len) {
  WindowSlider slider(n, Crc{want}, kernel);
  std::vector<std::uint64_t> offsets;
  Crc crc{crc32_of(stream.first(n))};
  if (crc == Crc{want}) offsets.push_back(0);
  std::vector<std::uint32_t> matches;
  for (std::size_t at = n; at < stream.size(); at += span_len) {
    const std::size_t len = std::min(span_len, stream.size() - at);
    matches.clear();
    crc = slider.slide(stream.subspan(at, len), stream.subspan(at - n, len), crc, matches);
    if (crc != Crc{crc32_of(stream.subspan(at + len - n, n))}) return std::nullopt;
    for (const std::uint32_t i : matches) offsets.push_back(at + i + 1 - n);
  }
  return offsets;
}

// As slid_offsets, for a slider with many wants, handed spans of the
// lengths in span_lens in turn, over and over (none 0): each match's offset
// and the CRC-32 the slider gave for it.
inline std::optional<std::vector<std::pair<std::uint64_t, std::uint32_t>>> slid_matches(
    std::span<const std::uint8_t> stream, std::size_t n, const std::vector<std::uint32_t>& wants, Kernel kernel,
    std::span<const std::size_t> span_lens) {
  std::vector<Crc> want_crcs;
  for (const std::uint32_t want : wants) want_crcs.push_back(Crc{want});
  WindowSlider slider(n, want_crcs, kernel);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
  Crc crc{crc32_of(stream.first(n))};
  if (slider.wanted(crc)) found.emplace_back(0, static_cast<std::uint32_t>(crc));
  std::vector<std::uint32_t> matches;
  std::vector<Crc> match_crcs;
  for (std::size_t at = n, turn = 0; at < stream.size(); at += span_lens[turn++ % span_lens.size()]) {
    const std::size_t len = std::min(span_lens[turn % span_lens.size()], stream.size() - at);
    matches.clear();
    match_crcs.clear();
    crc = slider.slide(stream.subspan(at, len), stream.subspan(at - n, len), crc, matches, match_crcs);
    if (crc != Crc{crc32_of(stream.subspan(at + len - n, n))} || matches.size() != match_crcs.size()) {
      return std::nullopt;
    }
    for (std::size_t m = 0; m < matches.size(); ++m) {
      found.emplace_back(at + matches[m] + 1 - n, static_cast<std::uint32_t>(match_crcs[m]));
    }
  }
  return found;
}

inline std::optional<std::vector<std::pair<std::uint64_t, std::uint32_t>>> slid_matches(
    std::span<const std::uint8_t> stream, std::size_t n, const std::vector<std::uint32_t>& wants, Kernel kernel,
    std::size_t span_len) {
  return slid_matches(stream, n, wants, kernel, std::span(&span_len, 1));
}

}  // namespace crc32::testing
