#pragma once

// What a set's run says of each file of its listing, after the scan: one
// line each, in the listing's order, and a summary line; or all of it as
// one JSON object. Values in, text out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest/digest.h"

namespace gapseek {

// What came of one file of the set.
struct SetOutcome {
  enum Kind {
    Good,      // the copy is right: size, CRC-32 and the strongest digest listed
    Repaired,  // a repair the digest confirms (or, with --accept-crc-only, the one CRC-32 candidate written)
    FoundWhole,  // no copy: the whole file found in the source
    CrcOnly,     // candidates with the CRC-32, no digest to confirm one, none written
    NotFound,    // a copy, and no repair of it found
    Absent,      // no copy, and the file is not in the source
    Failed,      // a failure ended its repair (how: the failure's line)
  };
  static constexpr std::size_t KINDS = 7;

  Kind kind = NotFound;
  // Repaired: how ("missing end, 248576 bytes from 2173456", "flip bit 3 of
  // byte 100 (0x5a -> 0x52)"); NotFound: why, when something says
  // ("the copy is a directory"), else empty.
  std::string how{};
  std::optional<std::uint64_t> offset{};  // in the source, of the window found
  bool written = false;                   // to the output directory
  // CrcOnly, and repairs written on the CRC-32 alone: the candidates and the
  // chance of a chance match among them (windows scanned / 2^32, or the
  // candidates expected by chance of a mend).
  std::uint64_t candidates = 0;
  std::optional<double> chance{};
  bool crc_only = false;  // Repaired or FoundWhole on the CRC-32 alone
  std::optional<digest::Digest>
      found_digest{};  // of the file repaired or found, in the strongest listed algorithm
};

// One file of the set as the report names it, and what was expected of it.
struct SetEntry {
  std::string name;  // its path under the set's directories, as bytes
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::optional<digest::Digest> md5, sha1, sha256;
  SetOutcome outcome;
};

// How the run stood: whether it could write (an output directory given),
// what it read the listing as, and the source.
struct SetRunInfo {
  std::string listing_format;
  bool dry_run = false;
  // The chance matches to expect among all the files with a CRC-32 alone:
  // each file's chance is its own, and over many files they add up.
  std::optional<double> chance_total = std::nullopt;
  // Stretches of the source that could not be read (--skip-unreadable):
  // a file not found may lie in one.
  std::uint64_t skipped_stretches = 0;
};

// The counts of each kind, in SetOutcome's order.
[[nodiscard]] std::array<std::uint64_t, SetOutcome::KINDS> count_kinds(const std::vector<SetEntry>& entries);

// Whether every file is good or repaired (or found whole): the run's status
// is 0 then, else 3.
[[nodiscard]] bool all_done(const std::vector<SetEntry>& entries);

// The verdict's words for one outcome ("good", "repaired (missing end,
// 248576 bytes from 2173456)", "candidate, CRC-32 only (chance 0.25)"),
// as a dry run says them when dry_run.
[[nodiscard]] std::string verdict_text(const SetOutcome& outcome, bool dry_run);

// The lines: each entry's quoted name, ": " and its verdict; then the
// summary ("12 files: 5 good, 4 repaired, ..."), with the chance matches
// expected among the files with a CRC-32 alone where there are any.
[[nodiscard]] std::string report_text(const std::vector<SetEntry>& entries, const SetRunInfo& info);

// The same as one JSON object, with a schema version: the summary, and a
// record for each entry with its name (and name_hex where the name is not
// valid UTF-8), verdict, how, offset, the digests expected and found.
[[nodiscard]] std::string report_json(const std::vector<SetEntry>& entries, const SetRunInfo& info);

}  // namespace gapseek
