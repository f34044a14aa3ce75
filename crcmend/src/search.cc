#include "crcmend/src/search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "crc32/gf32.h"

namespace crcmend {
namespace {

// Entry t is the i whose crc_table entry has top byte t. One byte through
// the bare register is (v >> 8) XOR crc_table[v & 0xFF], and the top bytes
// of the table's 256 entries are all different (the polynomial's x^32 term
// makes the top byte of entry i a bijection of i), so the top byte of the
// result names the table entry used, and with it the byte shifted out.
constexpr std::array<std::uint8_t, 256> TOP_BYTE_INDEX = [] {
  std::array<std::uint8_t, 256> index{};
  for (std::uint32_t i = 0; i < 256; ++i) index[crc32::crc_table[i] >> 24] = static_cast<std::uint8_t>(i);
  return index;
}();

// The offsets i < n with i = residue mod GF_ORDER: the powers of x^8 repeat
// every GF_ORDER bytes, so a file longer than that has several.
template <class Emit>
void offsets_from(std::uint64_t residue, std::uint64_t n, Emit emit) {
  for (std::uint64_t i = residue; i < n; i += crc32::GF_ORDER) {
    emit(i);
    if (n - i <= crc32::GF_ORDER) break;  // the next would pass n, or 2^64
  }
}

// The bare register after the three bytes of pattern (byte k is bits
// 8k..8k+7 of the integer).
std::uint32_t bare_of_pattern(std::uint32_t pattern) {
  std::uint32_t reg = 0;
  for (int k = 0; k < 3; ++k) reg = crc32::crc_reg_byte(reg, static_cast<std::uint8_t>(pattern >> (8 * k)));
  return reg;
}

// Every burst pattern by its bare CRC: open addressing, keys never 0 (a
// pattern of fewer than 32 bits never has a bare CRC of 0).
class BurstTable {
 public:
  BurstTable() : slots_(std::make_unique<Slot[]>(SLOTS)) {
    for (std::uint32_t first = 0; first < 8; ++first) {
      for (std::uint32_t last = 8; last <= first + 15; ++last) {
        const std::uint32_t ends = (1u << first) | (1u << last);
        for (std::uint32_t middle = 0; middle < (1u << (last - first - 1)); ++middle) {
          const std::uint32_t pattern = ends | (middle << (first + 1));
          insert(bare_of_pattern(pattern), pattern);
        }
      }
    }
  }
  // The pattern with this bare CRC; 0 for none.
  [[nodiscard]] std::uint32_t find(std::uint32_t bare) const {
    for (std::uint32_t at = slot_of(bare);; at = (at + 1) & (SLOTS - 1)) {
      if (slots_[at].bare == bare) return slots_[at].pattern;
      if (slots_[at].bare == 0) return 0;
    }
  }

 private:
  struct Slot {
    std::uint32_t bare = 0, pattern = 0;
  };
  static constexpr std::uint32_t SLOTS = 1u << 19;  // half full
  static std::uint32_t slot_of(std::uint32_t bare) { return (bare * 0x9E3779B1u) >> 13; }
  void insert(std::uint32_t bare, std::uint32_t pattern) {
    std::uint32_t at = slot_of(bare);
    while (slots_[at].bare != 0) at = (at + 1) & (SLOTS - 1);
    slots_[at] = {bare, pattern};
  }
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace

std::uint32_t byte_term(std::uint64_t n, std::uint64_t offset, std::uint8_t mask) {
  return crc32::gf_mul(crc32::crc_table[mask], crc32::gf_x8n(n - 1 - offset));
}

std::uint32_t unextend_one_byte(std::uint32_t v) {
  const std::uint8_t i = TOP_BYTE_INDEX[v >> 24];
  return ((v ^ crc32::crc_table[i]) << 8) | i;
}

std::vector<Mend> one_byte_mends(std::uint64_t n, std::uint32_t syndrome, bool one_bit) {
  std::vector<Mend> mends;
  const std::uint64_t log_s = *crc32::byte_log(syndrome);
  for (unsigned mask = 1; mask < 256; ++mask) {
    if ((std::popcount(mask) == 1) != one_bit) continue;
    // syndrome = crc_table[mask] * x^(8k), k = n - 1 - i.
    const std::uint64_t log_d = *crc32::byte_log(crc32::crc_table[mask]);
    const std::uint64_t k = (log_s + crc32::GF_ORDER - log_d) % crc32::GF_ORDER;
    const std::uint64_t residue = ((n - 1) % crc32::GF_ORDER + crc32::GF_ORDER - k) % crc32::GF_ORDER;
    offsets_from(residue, n, [&](std::uint64_t i) {
      const ByteFix fix{i, static_cast<std::uint8_t>(mask)};
      mends.push_back(changed_bytes(one_bit ? MendClass::OneBit : MendClass::OneByte, std::span(&fix, 1)));
    });
  }
  std::sort(mends.begin(), mends.end(), [](const Mend& a, const Mend& b) { return a.fixes[0].offset < b.fixes[0].offset; });
  return mends;
}

std::vector<Mend> burst_mends(std::uint64_t n, std::uint32_t syndrome) {
  static const BurstTable table;  // the same for every file: made once
  std::vector<Mend> mends;
  if (n < 2) return mends;
  // A pattern at i covers bytes i..i+2, its last byte n - 3 - i bytes
  // before the end; past the end (i > n - 3) its bytes there must be 0.
  // At i = n - 1 the syndrome is taken two bytes beyond the end.
  std::uint32_t at_place = crc32::crc_reg_byte(crc32::crc_reg_byte(syndrome, 0), 0);
  for (std::uint64_t i = n; i-- > 0; at_place = unextend_one_byte(at_place)) {
    const std::uint32_t pattern = table.find(at_place);
    if (pattern == 0 || (pattern >> (8 * std::min<std::uint64_t>(n - i, 3))) != 0) continue;
    std::array<ByteFix, 3> fixes{};
    std::size_t count = 0;
    for (std::uint64_t k = 0; k < 3; ++k) {
      const auto mask = static_cast<std::uint8_t>(pattern >> (8 * k));
      if (mask != 0) fixes[count++] = {i + k, mask};
    }
    mends.push_back(changed_bytes(MendClass::Burst, std::span(fixes).first(count)));
  }
  std::reverse(mends.begin(), mends.end());
  return mends;
}

std::vector<Mend> cut_mends(std::span<const std::uint8_t> bytes, std::uint64_t target_len, crc32::Crc target_crc) {
  // With A the bytes before the cut at c, M the e cut bytes and B the rest,
  // and P(j) the bare register after the first j bytes: bare(A || M) =
  // x^(8e) P(c) + bare(M) = P(c + e), so the file and the cut one differ in
  // bare CRC by x^(8|B|) ((x^(8e) + 1) P(c) + bare(M)) = x^(8(n - c))
  // (P(c + e) + P(c)), n the target length. A CRC is the bare CRC plus
  // crc(zeros of the same length), so the cut is right when
  //   P(c + e) + P(c) = Q x^(-8n) x^(8c),
  //   Q = crc(file) + crc(0^|file|) + target + crc(0^n),
  // whose right side is one zero byte further on at each c.
  const std::uint64_t len = bytes.size(), e = len - target_len;
  const crc32::Crc zeros_file = crc32::extend_by_zeros(crc32::Crc{0}, len);
  const crc32::Crc zeros_target = crc32::extend_by_zeros(crc32::Crc{0}, target_len);
  const std::uint32_t q = crc32::crc32_of(bytes) ^ static_cast<std::uint32_t>(zeros_file) ^
                          static_cast<std::uint32_t>(target_crc) ^ static_cast<std::uint32_t>(zeros_target);
  std::uint32_t right = crc32::gf_mul(q, crc32::gf_x8n_inverse(target_len));
  std::uint32_t before = 0, through = 0;  // P(c), P(c + e)
  for (std::uint64_t j = 0; j < e; ++j) through = crc32::crc_reg_byte(through, bytes[j]);
  std::vector<Mend> mends;
  for (std::uint64_t c = 0;; ++c) {
    // A cut one byte earlier that removes the same byte value leaves the
    // same file: reported there.
    if ((before ^ through) == right && (c == 0 || bytes[c - 1] != bytes[c - 1 + e])) mends.push_back(cut(c, e));
    if (c == target_len) break;
    before = crc32::crc_reg_byte(before, bytes[c]);
    through = crc32::crc_reg_byte(through, bytes[c + e]);
    right = crc32::crc_reg_byte(right, 0);
  }
  return mends;
}

}  // namespace crcmend
