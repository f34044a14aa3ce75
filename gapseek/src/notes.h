#pragma once

// Notes for a person at a terminal: what a run's numbers mean when they
// may surprise. Written on standard error only when it is a terminal, so no
// script ever sees them.

#include <cstdint>
#include <optional>
#include <string>

#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/target.h"

namespace gapseek {

// Before the scan, when the missing bytes have the CRC-32 of as many zero
// bytes: every run of zeros that long in the source will match.
// placement: where the target puts them, for a missing range.
[[nodiscard]] std::string zeros_note(Mode mode, std::uint64_t missing_len, std::uint64_t target_size,
                                     Placement placement = {});

// After a scan that read the whole source: how many windows matched, how
// many were accepted and where the last went, or, when none was, the
// likely reasons.
[[nodiscard]] std::string outcome_note(const CandidateCounts& counts, Mode mode, bool digest_given,
                                       const std::optional<std::string>& output_name);

// The outcome note with a sentence on the stretches of the source skipped
// because they could not be read, where there were any: no window over
// them was tested. As it was, without any.
[[nodiscard]] std::string with_skipped_note(std::string note, std::uint64_t stretches);

}  // namespace gapseek
