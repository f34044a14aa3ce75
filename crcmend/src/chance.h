#pragma once

// How many candidates a class gives by chance, on a file whose damage is of
// no class at all: p patterns placed over a file each have the target's
// syndrome with probability 2^-32, the CRC-32 being as good as random on
// damage it was not built to detect. What the lines before a class say,
// and what the rule for writing without a digest sums up.

#include <cstdint>
#include <string>

#include "crcmend/src/mend.h"

namespace crcmend {

// The expected chance candidates of the class on an n-byte file (for Cut,
// n is the target length). Constant time. Not for KnownBad and Dumps,
// whose patterns are counted by what they choose from: chance_of_choices.
[[nodiscard]] double chance_candidates(MendClass mend_class, std::uint64_t n);

// The same for a class that picks one of this many combinations of bytes,
// the file as it stands among them.
[[nodiscard]] double chance_of_choices(double combinations);

// Without a digest, a lone candidate is written only when the chance
// candidates of every class tried add up to less than this.
inline constexpr double CHANCE_TO_WRITE_UNCONFIRMED = 1.0 / 1000;

// "0.0019", "0.5", "16", "8192": two significant digits below 10, whole
// numbers from there.
[[nodiscard]] std::string chance_text(double expected);

}  // namespace crcmend
