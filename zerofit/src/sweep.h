#pragma once

// The placement sweep: where the core may sit in the zero fill for the image
// to have the target CRC, the pad/drop line of each, and the output image.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "digest/digest.h"
#include "zerofit/src/fill.h"
#include "zerofit/src/input.h"
#include "zerofit/src/stop.h"

namespace zerofit {

// Standard output (out) must take every line: text written and flushed, or
// the stop its failure makes, which is quiet when the reader went away
// (common/write_stream.h).
[[nodiscard]] std::optional<Stop> write_stdout(std::ostream& out, std::string_view text);

// "pad N\n" or "drop N\n" for a match with lead_pad zero bytes in front.
[[nodiscard]] std::string placement_line(std::uint64_t lead_pad, std::uint64_t core_start);

// The line of a placement checked by its image's digest: "pad N, sha256 D",
// or "drop N, md5 D" and so on, with " != T, skipping" before the line feed
// when D is not the target digest T.
[[nodiscard]] std::string checked_line(std::uint64_t lead_pad, std::uint64_t core_start,
                                       const digest::Digest& digest, const digest::Digest& target);

// What a person at a terminal is told when an image was written and count
// placements matched: that a digest would choose among them.
[[nodiscard]] std::string several_matches_note(std::uint64_t count);

// The placements k (zero bytes behind the core) whose image matches, as an
// arithmetic progression: first, first + step, ..., count of them, rising.
struct Placements {
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  std::uint64_t count = 0;
};

// All k in [0, max_k] with core_reg * x^(8k) = image_reg: the bare register
// of the core carried through k zero bytes equals the register the image
// must have. One discrete logarithm (crc32/gf32.h).
[[nodiscard]] Placements matching_placements(std::uint32_t core_reg, std::uint32_t image_reg,
                                             std::uint64_t max_k);

// The bare CRC-32 register of len bytes whose CRC-32 is crc: no preset, no
// final complement.
[[nodiscard]] std::uint32_t bare_register(std::uint32_t crc, std::uint64_t len);

// What a sweep may do beyond its lines; by default nothing.
struct SweepOptions {
  // Chooses among the placements with the target CRC-32: each one's image
  // is hashed with this digest's algorithm, its line gives the digest and
  // whether it is this one, and only an image that has it is written.
  std::optional<digest::Digest> target_digest;
  // Standard error when it is a terminal: where a person is told what the
  // lines leave out. Scripts never see it.
  std::ostream* terminal = nullptr;
  // Where a progress line is drawn while an image is hashed, when it is a
  // terminal; -1 for none.
  int progress_fd = -1;
  // What the image is filled with around the core, which was stripped of
  // the same: every line, image and digest is of the image in this fill.
  Fill fill = Fill::Zeros;
};

// Finds every placement of the core in target_size bytes of fill, from
// all fill in front to none, whose CRC-32 is target_crc, and reports each on
// out as it is found. With an outfile the first match is written, its core
// from bytes, and nothing more is done; a core read again from the input
// file must still have the core's CRC-32, or nothing is written. The stop
// of the first line or image that could not be written, and nothing after
// it; the lines before it are out already.
//
// With a target digest each match's image is hashed before its line is
// written, one after another, so each costs time linear in target_size (the
// zeros in front shared by all the matches are hashed once); with an
// outfile the first image that has the digest is written, and the sweep
// ends there. Its core read again from the input is checked as a copy of it
// is; a read that fails or a core that changed is the stop.
[[nodiscard]] std::optional<Stop> sweep(const Core& core, const CoreBytes& bytes, std::uint64_t target_size,
                                        std::uint32_t target_crc, const std::optional<std::string>& outfile,
                                        std::ostream& out, const SweepOptions& options = {});

}  // namespace zerofit
