#include "crcmend/src/bits.h"

#include <algorithm>
#include <bit>
#include <memory>

#include "common/check.h"
#include "crc32/crc32.h"

namespace crcmend {
namespace {

// Bucket b holds the bits whose term has top bits b: one or two a bucket.
unsigned bucket_bits(std::uint64_t bits) {
  return static_cast<unsigned>(std::clamp<int>(std::bit_width(bits) - 1, 1, 30));
}

// Every bit's term, keyed by value: bucketed by the top bits (a counting
// sort, linear), then scanned within the bucket.
class BitTable {
 public:
  explicit BitTable(std::uint64_t n)
      : bits_(static_cast<std::uint32_t>(8 * n)),
        shift_(32 - bucket_bits(bits_)),
        starts_(std::make_unique<std::uint32_t[]>((std::size_t{1} << (32 - shift_)) + 1)),
        terms_(std::make_unique<std::uint32_t[]>(bits_)),
        entries_(std::make_unique<Entry[]>(bits_)),
        filter_shift_(std::max(shift_, 8u) - 4),
        filter_(std::make_unique<std::uint64_t[]>(((std::size_t{1} << (32 - filter_shift_)) + 63) / 64)) {
    const std::size_t buckets = std::size_t{1} << (32 - shift_);
    // From the last bit back, each term is the one after it times x.
    std::uint32_t term = crc32::crc_table[0x80];
    for (std::uint32_t p = bits_; p-- > 0; term = crc32::crc_shift_bit(term)) {
      terms_[p] = term;
      ++starts_[(term >> shift_) + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) starts_[b + 1] += starts_[b];
    auto next = std::make_unique<std::uint32_t[]>(buckets);
    std::copy(starts_.get(), starts_.get() + buckets, next.get());
    for (std::uint32_t p = 0; p < bits_; ++p) {
      entries_[next[terms_[p] >> shift_]++] = {terms_[p], p};
      const std::uint32_t f = terms_[p] >> filter_shift_;
      filter_[f / 64] |= std::uint64_t{1} << (f % 64);
    }
  }

  [[nodiscard]] std::uint32_t bits() const { return bits_; }
  [[nodiscard]] std::uint32_t term(std::uint32_t p) const { return terms_[p]; }
  // The bit whose term is value; nothing when none is (terms are distinct:
  // x has order 2^32 - 1, more than any file's bits here).
  [[nodiscard]] std::optional<std::uint32_t> find(std::uint32_t value) const {
    const std::uint32_t f = value >> filter_shift_;
    if ((filter_[f / 64] >> (f % 64) & 1) == 0) return std::nullopt;
    const std::uint32_t b = value >> shift_;
    for (std::uint32_t k = starts_[b]; k < starts_[b + 1]; ++k) {
      if (entries_[k].term == value) return entries_[k].bit;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::uint32_t term, bit;
  };
  std::uint32_t bits_;
  unsigned shift_;
  std::unique_ptr<std::uint32_t[]> starts_;
  std::unique_ptr<std::uint32_t[]> terms_;
  std::unique_ptr<Entry[]> entries_;
  // One bit for each 16 buckets' worth of values, set where a term falls:
  // most look-ups miss, and the filter (a 16th of the entries' size) answers
  // them from the cache. 8 KiB, three bits: 3.6 s with it, 15.9 s without,
  // the whole run, on this machine.
  unsigned filter_shift_;
  std::unique_ptr<std::uint64_t[]> filter_;
};

ByteFix fix_of_bit(std::uint32_t p) { return {p / 8, static_cast<std::uint8_t>(1u << (p % 8))}; }

}  // namespace

std::uint64_t bit_table_bytes(std::uint64_t n) {
  const std::uint64_t bits = 8 * n;
  const std::uint64_t buckets = std::uint64_t{1} << bucket_bits(bits);
  return 12 * bits + 4 * (buckets + 1) + 2 * buckets;
}

std::vector<Mend> two_bit_mends(std::uint64_t n, std::uint32_t syndrome) {
  common::check(n <= BIT_TABLE_MAX_LEN && syndrome != 0, "n <= BIT_TABLE_MAX_LEN && syndrome != 0");
  std::vector<Mend> mends;
  if (n == 0) return mends;
  const BitTable table(n);
  for (std::uint32_t p1 = 0; p1 < table.bits(); ++p1) {
    const auto p2 = table.find(syndrome ^ table.term(p1));
    if (!p2 || *p2 < p1 + SCATTERED_SPAN) continue;
    const ByteFix fixes[] = {fix_of_bit(p1), fix_of_bit(*p2)};
    mends.push_back(changed_bytes(MendClass::TwoBits, fixes));
  }
  return mends;
}

std::optional<std::vector<Mend>> three_bit_mends(std::uint64_t n, std::uint32_t syndrome, std::uint64_t max_mends) {
  common::check(n <= BIT_TABLE_MAX_LEN && syndrome != 0, "n <= BIT_TABLE_MAX_LEN && syndrome != 0");
  std::vector<Mend> mends;
  if (n == 0) return mends;
  const BitTable table(n);
  for (std::uint32_t p1 = 0; p1 < table.bits(); ++p1) {
    const std::uint32_t rest = syndrome ^ table.term(p1);
    for (std::uint32_t p2 = p1 + 1; p2 < table.bits(); ++p2) {
      const auto p3 = table.find(rest ^ table.term(p2));
      if (!p3 || *p3 <= p2 || *p3 < p1 + SCATTERED_SPAN) continue;
      const ByteFix fixes[] = {fix_of_bit(p1), fix_of_bit(p2), fix_of_bit(*p3)};
      mends.push_back(changed_bytes(MendClass::ThreeBits, fixes));
      if (mends.size() > max_mends) return std::nullopt;
    }
  }
  return mends;
}

}  // namespace crcmend
