#pragma once

// What a thread that hands its matches to another saw of each matching
// window, for the checking thread to hold the window's bytes, read again
// later from the source, against.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/keyed_hash.h"
#include "gapseek/src/scan/block.h"

namespace gapseek {

// The matches of one window length, in the order the scan gives them.
class SeenWindows {
 public:
  // The record of the window at offset whose last byte is entering, as the
  // scan gave it. A window in memory is hashed (linear in its length, as
  // reading it again is), but in a run of one repeated byte, where each
  // window after the first holds the same bytes and shares its record in
  // constant time. A window still in the source has the record the scan
  // gave it, if any.
  [[nodiscard]] std::shared_ptr<const SeenBytes> record(std::uint64_t offset, const WindowBytes& window,
                                                        std::uint8_t entering) {
    const bool same_run = last_ && last_offset_ + 1 == offset && last_->constant == entering;
    last_offset_ = offset;
    if (window.in_source) return last_ = window.seen;
    if (same_run) return last_;
    common::KeyedHasher hash;
    std::optional<std::uint8_t> constant;
    bool seen = false;
    std::uint64_t len = 0;
    for (const auto piece : window.pieces) {
      if (piece.empty()) continue;
      hash.update(piece);
      len += piece.size();
      if (!seen) constant = piece[0];
      seen = true;
      if (constant && std::find_if(piece.begin(), piece.end(),
                                   [c = *constant](std::uint8_t b) { return b != c; }) != piece.end()) {
        constant.reset();
      }
    }
    if (constant) return last_ = seen_constant(*constant);
    return last_ = std::make_shared<const SeenBytes>(
               SeenBytes{std::nullopt, {{offset, offset + len, hash.digest()}}});
  }

  // The windows after the last one given, up to the one at offset, share
  // its record: a run of one repeated byte, or windows still in the source
  // that one record covers.
  void shared_until(std::uint64_t offset) { last_offset_ = offset; }

 private:
  std::shared_ptr<const SeenBytes> last_;
  std::uint64_t last_offset_ = 0;
};

}  // namespace gapseek
