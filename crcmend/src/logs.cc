/*
 * Maps an element into two subgroups, reads an exponent for each from a hash table, and joins the
 * two into the logarithm. The constructor fills the maps and tables, and lookups only read them,
 * so one shared instance serves repeated calls. Filling and lookup must hash and probe alike, or a
 * stored power is not found again.
 */
#include "crcmend/src/logs.h"

#include "common/check.h"
#include "crc32/gf32.h"

namespace crcmend {
namespace {

constexpr std::uint32_t X8 = crc32::GF_ONE >> 8;
constexpr std::uint64_t SMALL_ORDER = 65535, LARGE_ORDER = 65537;
// 65535 = -2 mod 65537, and -2 * 32768 = -65536 = 1 mod 65537.
constexpr std::uint64_t SMALL_INVERSE_MOD_LARGE = 32768;
static_assert(SMALL_ORDER * SMALL_INVERSE_MOD_LARGE % LARGE_ORDER == 1);
static_assert(SMALL_ORDER * LARGE_ORDER == crc32::GF_ORDER);

// The 32-bit product wraps and its top 17 bits are the slot; the 17 has to match SLOT_BITS.
std::uint64_t slot_of(std::uint32_t element) { return (element * 0x9E3779B1u) >> (32 - 17); }

}  // namespace

FieldLogs::LinearMap FieldLogs::power_of_two_map(unsigned j) {
  LinearMap map{};
  std::array<std::uint32_t, 32> image;
  // A linear map is fixed by its images of the 32 single bits. A table entry XORs those of its set
  // bits: v = 5 in byte 1 gives image[8] ^ image[10].
  for (unsigned bit = 0; bit < 32; ++bit) image[bit] = crc32::gf_pow(std::uint32_t{1} << bit, std::uint64_t{1} << j);
  for (unsigned byte = 0; byte < 4; ++byte) {
    for (unsigned v = 0; v < 256; ++v) {
      std::uint32_t sum = 0;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (v & (1u << bit)) sum ^= image[8 * byte + bit];
      }
      map.table[byte][v] = sum;
    }
  }
  return map;
}

FieldLogs::PowerIndex::PowerIndex(std::uint32_t base, std::uint32_t order)
    : slots_(std::make_unique<std::uint64_t[]>(std::size_t{1} << SLOT_BITS)) {
  constexpr std::uint64_t mask = (std::uint64_t{1} << SLOT_BITS) - 1;
  std::uint32_t power = crc32::GF_ONE;
  for (std::uint32_t e = 0; e < order; ++e) {
    std::uint64_t at = slot_of(power);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = std::uint64_t{power} << 32 | e;
    power = crc32::gf_mul(power, base);
  }
  common::check(power == crc32::GF_ONE, "the base has the order given");
}

// An empty slot reads as key 0, so element must not be 0; byte_log turns that away first. At most
// 65537 of 131072 slots are filled, so a probe for an absent element ends at an empty one.
std::uint32_t FieldLogs::PowerIndex::exponent_of(std::uint32_t element) const {
  constexpr std::uint64_t mask = (std::uint64_t{1} << SLOT_BITS) - 1;
  for (std::uint64_t at = slot_of(element);; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot >> 32 == element) return static_cast<std::uint32_t>(slot);
    common::check(slot != 0, "the element lies in the subgroup");
  }
}

FieldLogs::FieldLogs()
    : frobenius_{power_of_two_map(1), power_of_two_map(2), power_of_two_map(4), power_of_two_map(8),
                 power_of_two_map(16)},
      small_(crc32::gf_pow(X8, LARGE_ORDER), SMALL_ORDER),
      large_(crc32::gf_pow(X8, SMALL_ORDER), LARGE_ORDER) {}

const FieldLogs& FieldLogs::shared() {
  static const FieldLogs logs;
  return logs;
}

std::optional<std::uint64_t> FieldLogs::byte_log(std::uint32_t c) const {
  if (c == 0) return std::nullopt;
  // c^(2^(2^(i+1)) - 1) = (c^(2^(2^i) - 1))^(2^(2^i)) * c^(2^(2^i) - 1).
  std::uint32_t chain = c;  // c^(2^1 - 1)
  for (unsigned i = 0; i < 4; ++i) chain = crc32::gf_mul(frobenius_[i](chain), chain);
  const std::uint32_t in_large = chain;                          // c^65535
  const std::uint32_t in_small = crc32::gf_mul(frobenius_[4](c), c);  // c^65537
  const std::uint64_t mod_small = small_.exponent_of(in_small), mod_large = large_.exponent_of(in_large);
  // Solves mod_small + 65535 * step = mod_large mod 65537; LARGE_ORDER is added to keep the
  // unsigned difference from wrapping. For k = 65536 the residues are 1 and 65536, the difference
  // 65535, step 1, and 1 + 65535 is k again.
  const std::uint64_t step = (mod_large + LARGE_ORDER - mod_small % LARGE_ORDER) % LARGE_ORDER * SMALL_INVERSE_MOD_LARGE % LARGE_ORDER;
  return mod_small + SMALL_ORDER * step;
}

std::optional<std::uint64_t> FieldLogs::bit_log(std::uint32_t c) const {
  const auto k = byte_log(c);
  if (!k) return std::nullopt;
  // k = 2^29 gives 2^32, which reduces to 1: the element x itself.
  return 8 * *k % crc32::GF_ORDER;
}

}  // namespace crcmend
