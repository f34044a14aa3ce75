#pragma once

// Two or three flipped bits anywhere in a file: the error patterns wider
// than a burst (search.h). Pure: a length and a syndrome in, candidates out.
//
// A flipped bit at stream position p of an N-bit file (bit b of byte i is
// p = 8i + b) adds x^(N + 31 - p) to the bare CRC (search.h for why the
// syndrome is a sum of such terms): crc_table[1 << b] * x^(8(n - 1 - i)),
// one zero bit of the register (crc_shift_bit) a multiplication by x. Two
// flips p1 < p2 match when x^e(p2) = syndrome + x^e(p1): for each first bit
// the second's term is fixed, and a table of every bit's term, sorted by
// value, gives its position in a look-up or two. Three flips are the same
// for each pair.

#include <cstdint>
#include <optional>
#include <vector>

#include "crcmend/src/mend.h"

namespace crcmend {

// Flips closer than this (in stream positions, first to last) are bursts.
inline constexpr std::uint64_t SCATTERED_SPAN = 16;

// The table's size for an n-byte file: 8 bytes a bit and 4 an index
// bucket. The refusal where it would not fit is the caller's.
[[nodiscard]] std::uint64_t bit_table_bytes(std::uint64_t n);

// The table holds bit positions as 32-bit numbers: files up to this many
// bytes.
inline constexpr std::uint64_t BIT_TABLE_MAX_LEN = (std::uint64_t{1} << 29) - 1;

// Every pair of flips at least SCATTERED_SPAN apart of an n-byte file with
// this syndrome, by increasing first offset. 8n look-ups, bit_table_bytes(n)
// of memory (std::bad_alloc where it cannot be had). Precondition: n <=
// BIT_TABLE_MAX_LEN, syndrome != 0.
[[nodiscard]] std::vector<Mend> two_bit_mends(std::uint64_t n, std::uint32_t syndrome);

// Seconds the triple search takes a look-up, as measured: 3.6 s for the
// 2^31 of an 8 KiB file on this machine, the whole run.
inline constexpr double THREE_BIT_SECONDS_PER_LOOKUP = 1.7e-9;

// Every triple of flips whose first and last are at least SCATTERED_SPAN
// apart. (8n)^2 / 2 look-ups: meant for files of a few KiB. Stops once more
// than max_mends are found, returning nothing then. Same preconditions.
[[nodiscard]] std::optional<std::vector<Mend>> three_bit_mends(std::uint64_t n, std::uint32_t syndrome,
                                                               std::uint64_t max_mends);

}  // namespace crcmend
