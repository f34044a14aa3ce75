#pragma once

// A candidate repair: the few bytes it changes, or the run of bytes it cuts
// out. Values only; the searches make them, the run hashes, prints and
// writes them.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace crcmend {

// The kinds of repair, in the order they are tried. Each holds only error
// patterns the kinds before it do not, so no candidate is found twice:
// Burst takes every pattern of up to 16 bits from its first flipped bit to
// its last that is not within one byte, TwoBits and ThreeBits only
// patterns spread wider than that. KnownBad (the bytes --bad names, tried
// first) and Dumps (the choices between several dumps) are solved as linear
// systems (linear.h); the run drops a later class's candidates that lie
// wholly within the bytes KnownBad covered.
enum class MendClass { OneBit, OneByte, Burst, TwoBits, ThreeBits, Cut, KnownBad, Dumps };

// "one flipped bit", "one wrong byte", ...: how the lines name a class.
[[nodiscard]] std::string_view class_name(MendClass mend_class);

// One byte changed: the byte at offset becomes itself XOR mask (never 0,
// but in KnownBad and Dumps, which list every byte they choose).
struct ByteFix {
  std::uint64_t offset;
  std::uint8_t mask;
  bool operator==(const ByteFix&) const = default;
};

struct Mend {
  MendClass mend_class;
  // The bytes changed, by increasing offset (not for Cut): 1 to 3, or in
  // KnownBad and Dumps every byte chosen.
  std::vector<ByteFix> fixes{};
  // Cut: cut_len bytes removed from cut_at on.
  std::uint64_t cut_at = 0;
  std::uint64_t cut_len = 0;

  [[nodiscard]] std::span<const ByteFix> changes() const { return fixes; }
  // The first offset whose byte may differ from the file's: where the
  // repaired file and the damaged one part (0 for a mend of no bytes).
  [[nodiscard]] std::uint64_t first_offset() const {
    if (mend_class == MendClass::Cut) return cut_at;
    return fixes.empty() ? 0 : fixes[0].offset;
  }
  bool operator==(const Mend& other) const = default;
};

// A mend of bytes changed, from (offset, mask) pairs in any order; pairs at
// the same offset are merged. Precondition: 1 to 3 distinct offsets.
[[nodiscard]] Mend changed_bytes(MendClass mend_class, std::span<const ByteFix> fixes);
// Every byte of chosen, by increasing offset, masks 0 allowed: KnownBad or
// Dumps. Precondition: offsets increasing.
[[nodiscard]] Mend chosen_bytes(MendClass mend_class, std::vector<ByteFix> chosen);
// cut_len bytes cut at cut_at.
[[nodiscard]] Mend cut(std::uint64_t cut_at, std::uint64_t cut_len);

// What a candidate changes, for its line, from the file's bytes:
//   flip bit 3 of byte 1048575 (0x5a -> 0x52)
//   set byte 200 to 0x41 (was 0x40)
//   change bytes 100-102 (12 34 56 -> 1a 30 56)
//   flip bit 3 of byte 100 and bit 5 of byte 20000 (0x5a -> 0x52, 0x00 -> 0x20)
//   flip bit 0 of byte 7, bit 2 of byte 90 and bit 7 of byte 400 (...)
//   cut 65536 bytes at 1000000
//   set bytes 100-103 to de ad be ef (were 00 00 00 00) and byte 900 to 0x41 (was 0x00)
// the last KnownBad's, one clause a run of consecutive bytes. Dumps is not
// described here: its lines name the dumps (dumps.h).
// Bit 0 is a byte's least significant. byte_at gives the copy's byte at an
// offset: asked only for the bytes the mend changes, and for a burst those
// between them. Precondition: the offsets lie in the copy.
[[nodiscard]] std::string describe(const Mend& mend, const std::function<std::uint8_t(std::uint64_t)>& byte_at);
[[nodiscard]] std::string describe(const Mend& mend, std::span<const std::uint8_t> bytes);

// The offsets describe asks byte_at for, rising.
[[nodiscard]] std::vector<std::uint64_t> described_offsets(const Mend& mend);

// The repaired file itself, for tests and small files: linear in its size.
[[nodiscard]] std::vector<std::uint8_t> apply(const Mend& mend, std::span<const std::uint8_t> bytes);

}  // namespace crcmend
