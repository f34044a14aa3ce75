/*
 * Builds mends, puts them into words and applies them to a file's bytes. A mend is either one cut
 * or a list of byte masks to XOR in, and the builders leave that list by increasing offset with no
 * offset twice. The describing code leans on this order to find the ends of a range and to group
 * neighbours in one pass. It reads bytes through a callback, so a caller can fetch just the
 * offsets from described_offsets instead of holding the whole file.
 */
#include "crcmend/src/mend.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "common/check.h"

namespace crcmend {

std::string_view class_name(MendClass mend_class) {
  switch (mend_class) {
    case MendClass::OneBit:
      return "one flipped bit";
    case MendClass::OneByte:
      return "one wrong byte";
    case MendClass::Burst:
      return "a burst of up to 16 bits";
    case MendClass::TwoBits:
      return "two flipped bits";
    case MendClass::ThreeBits:
      return "three flipped bits";
    case MendClass::Cut:
      return "one cut";
    case MendClass::KnownBad:
      return "the bytes given as bad";
    case MendClass::Dumps:
      return "the choices between dumps";
  }
  return "";
}

// Fixes at one offset are merged by XOR, so bits 0 and 3 of byte 100 become one fix with mask
// 0x09. The limit of three counts distinct offsets, not fixes passed in. Two equal masks cancel to
// 0, which the last check refuses, as it does an empty list.
Mend changed_bytes(MendClass mend_class, std::span<const ByteFix> fixes) {
  Mend mend{mend_class};
  mend.fixes.reserve(3);
  for (const ByteFix& fix : fixes) {
    const auto same = std::find_if(mend.fixes.begin(), mend.fixes.end(), [&](const ByteFix& f) { return f.offset == fix.offset; });
    if (same != mend.fixes.end()) {
      same->mask ^= fix.mask;
      continue;
    }
    common::check(mend.fixes.size() < 3, "1 to 3 distinct offsets");
    mend.fixes.push_back(fix);
  }
  // By offset: an insertion sort of at most three.
  for (std::size_t k = 1; k < mend.fixes.size(); ++k) {
    for (std::size_t j = k; j > 0 && mend.fixes[j].offset < mend.fixes[j - 1].offset; --j) {
      std::swap(mend.fixes[j], mend.fixes[j - 1]);
    }
  }
  common::check(!mend.fixes.empty() && std::all_of(mend.fixes.begin(), mend.fixes.end(), [](const ByteFix& f) { return f.mask != 0; }),
                "1 to 3 distinct offsets");
  return mend;
}

// Unlike changed_bytes, this takes any number of fixes, none included, and lets a mask be 0, which
// a Dumps mend uses where the base's value stays. Equal offsets fail the check, as do unsorted
// ones.
Mend chosen_bytes(MendClass mend_class, std::vector<ByteFix> chosen) {
  for (std::size_t k = 1; k < chosen.size(); ++k) {
    common::check(chosen[k - 1].offset < chosen[k].offset, "chosen bytes by increasing offset");
  }
  Mend mend{mend_class};
  mend.fixes = std::move(chosen);
  return mend;
}

Mend cut(std::uint64_t cut_at, std::uint64_t cut_len) {
  Mend mend{MendClass::Cut};
  mend.cut_at = cut_at;
  mend.cut_len = cut_len;
  return mend;
}

namespace {

std::string hex_byte(std::uint8_t byte, bool prefix) {
  // Exactly room for 0x, two digits and the terminating zero.
  char text[5];
  std::snprintf(text, sizeof text, prefix ? "0x%02x" : "%02x", byte);
  return text;
}

// "bit 3 of byte 100"; "bits 0 and 3 of byte 100" where three scattered
// bits put two in one byte.
std::string bit_of_byte(const ByteFix& fix) {
  std::string bits;
  // Clearing the lowest set bit at each step lists the bits in rising order, and the last one is
  // joined by "and": 0x0B reads 0, 1 and 3.
  for (unsigned mask = fix.mask; mask != 0; mask &= mask - 1) {
    if (!bits.empty()) bits += (mask & (mask - 1)) == 0 ? " and " : ", ";
    bits += std::to_string(std::countr_zero(mask));
  }
  return (std::popcount(fix.mask) == 1 ? "bit " : "bits ") + bits + " of byte " + std::to_string(fix.offset);
}

using ByteAt = std::function<std::uint8_t(std::uint64_t)>;

std::string was_and_is(const ByteFix& fix, const ByteAt& bytes) {
  const std::uint8_t was = bytes(fix.offset);
  return hex_byte(was, true) + " -> " + hex_byte(static_cast<std::uint8_t>(was ^ fix.mask), true);
}

// KnownBad's line: a clause for each run of consecutive bytes.
std::string describe_set(std::span<const ByteFix> fixes, const ByteAt& bytes) {
  std::vector<std::string> clauses;
  // first jumps to the end of the run just written, so offsets 5, 6, 7 and 9 give two clauses,
  // bytes 5-7 and byte 9. Runs are found by comparing neighbours, which needs the fixes sorted.
  for (std::size_t first = 0; first < fixes.size();) {
    std::size_t end = first + 1;
    while (end < fixes.size() && fixes[end].offset == fixes[end - 1].offset + 1) ++end;
    const ByteFix& f = fixes[first];
    if (end == first + 1) {
      clauses.push_back("byte " + std::to_string(f.offset) + " to " +
                        hex_byte(static_cast<std::uint8_t>(bytes(f.offset) ^ f.mask), true) + " (was " +
                        hex_byte(bytes(f.offset), true) + ")");
    } else {
      std::string is, was;
      for (std::size_t k = first; k < end; ++k) {
        if (k != first) is += ' ', was += ' ';
        is += hex_byte(static_cast<std::uint8_t>(bytes(fixes[k].offset) ^ fixes[k].mask), false);
        was += hex_byte(bytes(fixes[k].offset), false);
      }
      clauses.push_back("bytes " + std::to_string(f.offset) + "-" + std::to_string(fixes[end - 1].offset) + " to " + is +
                        " (were " + was + ")");
    }
    first = end;
  }
  std::string line = "set";
  for (std::size_t k = 0; k < clauses.size(); ++k) {
    // k == 0 is tested first, so a lone clause gets a space and not an "and".
    line += (k == 0 ? " " : k + 1 == clauses.size() ? " and " : ", ") + clauses[k];
  }
  return line;
}

}  // namespace

std::string describe(const Mend& mend, std::span<const std::uint8_t> bytes) {
  return describe(mend, [&](std::uint64_t at) { return bytes[at]; });
}

// Has to list what describe reads for the same mend: a burst also prints the unchanged bytes
// inside it, so fixes at 10 and 12 give 10, 11 and 12. A burst needs at least one fix, for front
// and back. A mend made by cut() has no fixes and gives an empty list.
std::vector<std::uint64_t> described_offsets(const Mend& mend) {
  std::vector<std::uint64_t> offsets;
  if (mend.mend_class == MendClass::Burst) {
    for (std::uint64_t at = mend.fixes.front().offset; at <= mend.fixes.back().offset; ++at) offsets.push_back(at);
  } else {
    for (const ByteFix& fix : mend.fixes) offsets.push_back(fix.offset);
  }
  return offsets;
}

std::string describe(const Mend& mend, const ByteAt& bytes) {
  const std::span<const ByteFix> fixes = mend.changes();
  switch (mend.mend_class) {
    case MendClass::Cut:
      return "cut " + std::to_string(mend.cut_len) + " bytes at " + std::to_string(mend.cut_at);
    case MendClass::OneBit:
      return "flip " + bit_of_byte(fixes[0]) + " (" + was_and_is(fixes[0], bytes) + ")";
    case MendClass::OneByte: {
      const std::uint8_t was = bytes(fixes[0].offset);
      return "set byte " + std::to_string(fixes[0].offset) + " to " +
             hex_byte(static_cast<std::uint8_t>(was ^ fixes[0].mask), true) + " (was " + hex_byte(was, true) + ")";
    }
    case MendClass::Burst: {
      const std::uint64_t first = fixes.front().offset, last = fixes.back().offset;
      std::string was, is;
      for (std::uint64_t at = first; at <= last; ++at) {
        // A byte inside the burst with no fix of its own keeps mask 0 and shows the same value on
        // both sides.
        std::uint8_t mask = 0;
        for (const ByteFix& fix : fixes) {
          if (fix.offset == at) mask = fix.mask;
        }
        if (at != first) was += ' ', is += ' ';
        was += hex_byte(bytes(at), false);
        is += hex_byte(static_cast<std::uint8_t>(bytes(at) ^ mask), false);
      }
      return "change bytes " + std::to_string(first) + "-" + std::to_string(last) + " (" + was + " -> " + is + ")";
    }
    case MendClass::KnownBad:
      return describe_set(fixes, bytes);
    case MendClass::Dumps:  // dumps.h: needs the dumps
    case MendClass::TwoBits:
    case MendClass::ThreeBits:
      break;
  }
  // Scattered bits.
  std::string where = "flip " + bit_of_byte(fixes[0]), values = was_and_is(fixes[0], bytes);
  // Bits that share a byte are already one fix, so this loop adds a clause for each further byte,
  // with the values in the same order.
  for (std::size_t k = 1; k < fixes.size(); ++k) {
    where += (k + 1 == fixes.size() ? " and " : ", ") + bit_of_byte(fixes[k]);
    values += ", " + was_and_is(fixes[k], bytes);
  }
  return where + " (" + values + ")";
}

// Works on a copy. A cut shortens the result by cut_len and must lie within bytes, as must the
// offsets of the fixes; a mask of 0 leaves its byte as it was.
std::vector<std::uint8_t> apply(const Mend& mend, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  if (mend.mend_class == MendClass::Cut) {
    const auto at = out.begin() + static_cast<std::ptrdiff_t>(mend.cut_at);
    out.erase(at, at + static_cast<std::ptrdiff_t>(mend.cut_len));
    return out;
  }
  for (const ByteFix& fix : mend.changes()) out[fix.offset] ^= fix.mask;
  return out;
}

}  // namespace crcmend
