#pragma once

// Several dumps of one original, each wrong in places: where they differ,
// what a majority settles, and the choices left, as terms of a linear
// system (linear.h). Pure: bytes in, differences and candidates out; the
// run reads the dumps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crcmend/src/mend.h"

namespace crcmend {

// More differing positions than this are refused: the dumps are then too
// unlike for their choices to be enumerated.
inline constexpr std::size_t MAX_DUMP_DIFFERENCES = 4096;

// A position where the dumps differ: each dump's byte there, in their
// order (dump 1 first).
struct Difference {
  std::uint64_t offset;
  std::vector<std::uint8_t> values;
  bool operator==(const Difference&) const = default;
};

// Collects the differences of dumps 2, 3, ... from dump 1, the base, one
// block of a dump at a time. O(1) a byte, O(log d) a differing one.
class DifferenceSet {
 public:
  explicit DifferenceSet(std::size_t dump_count) : dump_count_(dump_count) {}
  // block holds dump's bytes from at on (dump counted from 0, not 0
  // itself); the base's are base[at...]. False once more than
  // MAX_DUMP_DIFFERENCES positions differ. Precondition: the block lies
  // within base.
  [[nodiscard]] bool compare(std::size_t dump, std::uint64_t at, std::span<const std::uint8_t> block,
                             std::span<const std::uint8_t> base);
  // By increasing offset.
  [[nodiscard]] std::vector<Difference> differences() const;

 private:
  std::size_t dump_count_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> by_offset_;
};

// What is left to choose once a majority has settled what it can.
struct DumpChoices {
  // A position no value holds a majority of the dumps at: its distinct
  // values, dump 1's first, the rest in the order of the first dump holding
  // each, and that dump (from 0).
  struct Position {
    std::uint64_t offset;
    std::vector<std::uint8_t> values;
    std::vector<std::size_t> first_dump;
  };
  std::vector<Position> open;
  // Dump 1's bytes that a majority of the dumps replaces.
  std::vector<ByteFix> settled;
};

// A value held by more than half of the dumps settles its position. Linear
// in the differences and the dumps.
[[nodiscard]] DumpChoices weigh(std::span<const Difference> differences, std::size_t dump_count);

// Every value but the first of every open position, in order: taking one
// changes the base's byte there (the first value) to it. Those of a
// position are taken one at a time or none.
struct Choice {
  std::size_t position;  // in open
  std::size_t value;     // in its values, from 1
};
[[nodiscard]] std::vector<Choice> choices_of(const DumpChoices& dumps);

// The term each choice adds to the syndrome of the n-byte base
// (byte_term, search.h).
[[nodiscard]] std::vector<std::uint32_t> choice_terms(const DumpChoices& dumps, std::span<const Choice> choices,
                                                      std::uint64_t n);

// The number of ways to pick a value at every open position, the base's
// among them; saturates at about 1e300.
[[nodiscard]] double combinations(const DumpChoices& dumps);

// The candidate of a solution, the indices of the choices taken: a Dumps
// mend of every open position, masks 0 where the base's value stays.
// Nothing when it takes two values at one position.
[[nodiscard]] std::optional<Mend> mend_of(const DumpChoices& dumps, std::span<const Choice> choices,
                                          std::span<const std::size_t> taken);

// The open positions a line lists one by one; more are summed up.
inline constexpr std::size_t LISTED_POSITIONS = 8;

// A Dumps candidate's line, from the base's bytes:
//   take byte 100 from dump 2 (0x41), byte 2000 from dump 1 (0x00) and byte 3000 from dump 3 (0x7f)
//   take 40 bytes from dump 1, 12 from dump 2 and 3 from dump 3, at bytes 100 to 90000
//   take the bytes most dumps agree on
// the last when nothing is left open. Dumps are counted from 1, each byte
// named with the first dump that holds it.
[[nodiscard]] std::string describe_choice(const DumpChoices& dumps, const Mend& mend,
                                          std::span<const std::uint8_t> base);

}  // namespace crcmend
