#pragma once

// Discrete logarithms in the field of crc32/gf32.h by the thousand: the
// same answers as crc32::byte_log, at about a microsecond each instead of
// tens, for the searches that take one for every error pattern of a class.
//
// The group's order 2^32 - 1 is 65535 * 65537, two coprime factors. For
// c = x^(8k), c^65537 lies in the subgroup of order 65535 and names
// k mod 65535 there, and c^65535 lies in the one of order 65537 and names
// k mod 65537; each subgroup is listed once in a table, and the Chinese
// remainder theorem joins the two residues. Raising to 2^j is linear over
// GF(2) (the Frobenius map), so the powers come from a few linear maps, each
// four byte tables, and five products: c^65537 = c^(2^16) c, and
// c^65535 = c^(2^16 - 1) by the chain c, c^3, c^15, c^255, c^65535, each the
// one before raised to 2^(2^i) times itself.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace crcmend {

class FieldLogs {
 public:
  // The tables: 65535 + 65537 powers listed (2 MiB), and the maps. A few
  // milliseconds. Made once per process by shared().
  FieldLogs();
  [[nodiscard]] static const FieldLogs& shared();

  // The k in [0, 2^32 - 1) with x^(8k) = c, as crc32::byte_log; nothing for
  // 0. Five products, a few dozen table look-ups, no allocation.
  [[nodiscard]] std::optional<std::uint64_t> byte_log(std::uint32_t c) const;
  // The e in [0, 2^32 - 1) with x^e = c: 8 byte_log(c), reduced.
  [[nodiscard]] std::optional<std::uint64_t> bit_log(std::uint32_t c) const;

 private:
  // A linear map of the field as four byte tables.
  struct LinearMap {
    std::array<std::array<std::uint32_t, 256>, 4> table;
    [[nodiscard]] std::uint32_t operator()(std::uint32_t v) const {
      return table[0][v & 0xFF] ^ table[1][(v >> 8) & 0xFF] ^ table[2][(v >> 16) & 0xFF] ^ table[3][v >> 24];
    }
  };
  // Powers of one element by their exponent, open addressing, keys never
  // 0 (no power is).
  class PowerIndex {
   public:
    PowerIndex(std::uint32_t base, std::uint32_t order);
    [[nodiscard]] std::uint32_t exponent_of(std::uint32_t element) const;

   private:
    static constexpr unsigned SLOT_BITS = 17;  // at most half full
    std::unique_ptr<std::uint64_t[]> slots_;   // element << 32 | exponent
  };

  static LinearMap power_of_two_map(unsigned j);  // c -> c^(2^j)

  std::array<LinearMap, 5> frobenius_;  // entry i: c -> c^(2^(2^i))
  PowerIndex small_;                    // order 65535: k mod 65535
  PowerIndex large_;                    // order 65537: k mod 65537
};

}  // namespace crcmend
