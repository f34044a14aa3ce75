/*
 * Turns several dumps of the same data into a search for the right byte at each place where they
 * differ. DifferenceSet gathers the differing offsets block by block, weigh settles those with a
 * majority and leaves the others open, and choices_of and choice_terms list the alternatives with
 * their CRC terms in matching order. Indices into that list come back to mend_of, which builds the
 * mend that describe_choice words for the user. Masks throughout are relative to the first dump's
 * byte.
 */
#include "crcmend/src/dumps.h"

#include <algorithm>
#include <cstdio>

#include "common/check.h"
#include "crcmend/src/search.h"

namespace crcmend {

bool DifferenceSet::compare(std::size_t dump, std::uint64_t at, std::span<const std::uint8_t> block,
                            std::span<const std::uint8_t> base) {
  const auto theirs = base.subspan(at, block.size());
  auto mine = block.begin();
  for (;;) {
    const auto [got, want] = std::mismatch(mine, block.end(), theirs.begin() + (mine - block.begin()));
    if (got == block.end()) return true;
    const std::uint64_t offset = at + static_cast<std::uint64_t>(got - block.begin());
    // A new offset starts with the base's byte for every dump: those compared earlier agreed with
    // the base here, or the offset would exist already, and later ones overwrite their entry if
    // they differ.
    auto [where, added] = by_offset_.try_emplace(offset);
    if (added) {
      // On this return the newest offset has no values yet, so the set must not go on to weigh,
      // which reads one value per dump.
      if (by_offset_.size() > MAX_DUMP_DIFFERENCES) return false;
      where->second.assign(dump_count_, *want);
    }
    where->second[dump] = *got;
    mine = got + 1;
  }
}

std::vector<Difference> DifferenceSet::differences() const {
  std::vector<Difference> out;
  out.reserve(by_offset_.size());
  for (const auto& [offset, values] : by_offset_) out.push_back({offset, values});
  return out;
}

DumpChoices weigh(std::span<const Difference> differences, std::size_t dump_count) {
  DumpChoices dumps;
  for (const Difference& d : differences) {
    DumpChoices::Position position{d.offset, {}, {}};
    // Runs parallel to position.values: held[i] is how many dumps have values[i]. As dump 0 is
    // looked at first, values[0] is its byte, which the functions below rely on.
    std::vector<std::size_t> held;
    for (std::size_t k = 0; k < dump_count; ++k) {
      const auto seen = std::find(position.values.begin(), position.values.end(), d.values[k]);
      if (seen == position.values.end()) {
        position.values.push_back(d.values[k]);
        position.first_dump.push_back(k);
        held.push_back(1);
      } else {
        ++held[static_cast<std::size_t>(seen - position.values.begin())];
      }
    }
    const auto most = std::max_element(held.begin(), held.end());
    // A strict majority is needed: 3 of 5 dumps settle a byte (6 > 5), while 2 of 4 leave it open
    // (4 > 4 fails). A majority for the first dump's own byte needs no change and is recorded
    // nowhere.
    if (2 * *most > dump_count) {
      const std::uint8_t value = position.values[static_cast<std::size_t>(most - held.begin())];
      if (value != d.values[0]) dumps.settled.push_back({d.offset, static_cast<std::uint8_t>(value ^ d.values[0])});
      continue;
    }
    dumps.open.push_back(std::move(position));
  }
  return dumps;
}

std::vector<Choice> choices_of(const DumpChoices& dumps) {
  std::vector<Choice> choices;
  for (std::size_t p = 0; p < dumps.open.size(); ++p) {
    // Starts at 1 because value 0 means keeping the first dump's byte, which is what taking no
    // choice at a position does. Three values thus give two choices.
    for (std::size_t v = 1; v < dumps.open[p].values.size(); ++v) choices.push_back({p, v});
  }
  return choices;
}

std::vector<std::uint32_t> choice_terms(const DumpChoices& dumps, std::span<const Choice> choices, std::uint64_t n) {
  std::vector<std::uint32_t> terms;
  terms.reserve(choices.size());
  for (const Choice& c : choices) {
    const DumpChoices::Position& position = dumps.open[c.position];
    terms.push_back(byte_term(n, position.offset, static_cast<std::uint8_t>(position.values[c.value] ^ position.values[0])));
  }
  return terms;
}

double combinations(const DumpChoices& dumps) {
  double product = 1;
  for (const DumpChoices::Position& position : dumps.open) {
    // The cap keeps the product finite: a thousand positions of two values each already pass
    // 1e300. With nothing open the product stays 1, the file as it stands.
    product = std::min(product * static_cast<double>(position.values.size()), 1e300);
  }
  return product;
}

std::optional<Mend> mend_of(const DumpChoices& dumps, std::span<const Choice> choices, std::span<const std::size_t> taken) {
  std::vector<ByteFix> fixes;
  fixes.reserve(dumps.open.size());
  for (const DumpChoices::Position& position : dumps.open) fixes.push_back({position.offset, 0});
  for (const std::size_t t : taken) {
    const Choice& c = choices[t];
    // The values at a position are distinct, so a taken choice has a nonzero mask and zero marks a
    // position still free. Positions never taken stay in the list with mask zero, giving the one
    // entry per open position that describe_choice checks for.
    if (fixes[c.position].mask != 0) return std::nullopt;  // two values at one place
    const DumpChoices::Position& position = dumps.open[c.position];
    fixes[c.position].mask = static_cast<std::uint8_t>(position.values[c.value] ^ position.values[0]);
  }
  return chosen_bytes(MendClass::Dumps, std::move(fixes));
}

namespace {

std::string list_of(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k) {
    text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  }
  return text;
}

}  // namespace

std::string describe_choice(const DumpChoices& dumps, const Mend& mend, std::span<const std::uint8_t> base) {
  const std::span<const ByteFix> fixes = mend.changes();
  common::check(fixes.size() == dumps.open.size(), "a mend of every open position");
  if (fixes.empty()) return "take the bytes most dumps agree on";
  // The dump (from 0) each position's byte is taken from.
  std::vector<std::size_t> from(fixes.size());
  std::size_t dump_count = 0;
  for (std::size_t p = 0; p < fixes.size(); ++p) {
    const DumpChoices::Position& position = dumps.open[p];
    const auto value = static_cast<std::uint8_t>(base[fixes[p].offset] ^ fixes[p].mask);
    const auto at = std::find(position.values.begin(), position.values.end(), value);
    common::check(at != position.values.end(), "a value of the dumps");
    // When several dumps share the value, the lowest numbered one is named.
    from[p] = position.first_dump[static_cast<std::size_t>(at - position.values.begin())];
    // Ends as one more than the highest dump used, enough to size the tally below, and not the
    // number of dumps given.
    dump_count = std::max(dump_count, from[p] + 1);
  }
  std::vector<std::string> items;
  if (fixes.size() <= LISTED_POSITIONS) {
    for (std::size_t p = 0; p < fixes.size(); ++p) {
      char value[8];
      std::snprintf(value, sizeof value, "0x%02x", static_cast<unsigned>(base[fixes[p].offset] ^ fixes[p].mask));
      items.push_back("byte " + std::to_string(fixes[p].offset) + " from dump " + std::to_string(from[p] + 1) + " (" +
                      value + ")");
    }
    return "take " + list_of(items);
  }
  std::vector<std::size_t> taken(dump_count, 0);
  for (const std::size_t k : from) ++taken[k];
  for (std::size_t k = 0; k < dump_count; ++k) {
    if (taken[k] == 0) continue;
    // The word bytes appears in the first item alone, as in "take 12 bytes from dump 1 and 3 from
    // dump 2".
    items.push_back(std::to_string(taken[k]) + (items.empty() ? " bytes from dump " : " from dump ") + std::to_string(k + 1));
  }
  return "take " + list_of(items) + ", at bytes " + std::to_string(fixes.front().offset) + " to " +
         std::to_string(fixes.back().offset);
}

}  // namespace crcmend
