/*
 * Counts the damage patterns of a class that fit in n bytes and divides by the 2^32 values a CRC
 * can take. The counting is done in double, since the bit triples of a large file overflow 64
 * bits.
 */
#include "crcmend/src/chance.h"

#include <cmath>
#include <cstdio>

#include "crcmend/src/bits.h"
#include "crcmend/src/search.h"

namespace crcmend {

double chance_candidates(MendClass mend_class, std::uint64_t n) {
  const double len = static_cast<double>(n), bits = 8 * len, crcs = 4294967296.0;
  const double span = static_cast<double>(SCATTERED_SPAN);
  switch (mend_class) {
    case MendClass::OneBit:
      return 8 * len / crcs;
    case MendClass::OneByte:
      return 247 * len / crcs;  // the masks of two bits or more
    case MendClass::Burst:
      return static_cast<double>(BURST_PATTERNS) * len / crcs;
    case MendClass::TwoBits:  // pairs at least span apart
      // A distance d fits bits - d pairs, summed here for d from span to bits - 1: bits = span + 1
      // gives 1 * 2 / 2 = 1 pair.
      return bits <= span ? 0 : (bits - span) * (bits - span + 1) / 2 / crcs;
    case MendClass::ThreeBits: {  // all triples but those within a burst's span
      const double all = bits * (bits - 1) * (bits - 2) / 6;
      // Two more bits among the span - 1 after each lowest one, counted even past the file's end,
      // so near can exceed all on a short file.
      const double near = (span - 1) * (span - 2) / 2 * bits;
      return all <= near ? 0 : (all - near) / crcs;
    }
    case MendClass::Cut:
      return (len + 1) / crcs;
    case MendClass::KnownBad:
    case MendClass::Dumps:
      break;
  }
  return 0;
}

double chance_of_choices(double combinations) { return (combinations - 1) / 4294967296.0; }

std::string chance_text(double expected) {
  char text[32];
  if (expected >= 10) {
    std::snprintf(text, sizeof text, "%.0f", expected);
  } else {
    std::snprintf(text, sizeof text, "%.2g", expected);
  }
  return text;
}

}  // namespace crcmend
