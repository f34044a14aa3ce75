#include "crcmend/src/search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "common/check.h"
#include "crc32/gf32.h"
#include "crcmend/src/logs.h"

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

// The shapes of a burst by their logarithm: bit t of a shape is the bit t
// stream positions before the burst's last, bit 0 always set, as the
// field element sum x^t (gf32.h's form), and the e with x^e = it. Every
// shape of 2 to 16 bits from first to last: 32767 of them, the same for
// every file, so taken once.
struct BurstShape {
  std::uint32_t bits;
  std::uint64_t log;
};

const std::vector<BurstShape>& burst_shapes() {
  static const std::vector<BurstShape> shapes = [] {
    const FieldLogs& logs = FieldLogs::shared();
    std::vector<BurstShape> all;
    all.reserve(1 << 15);
    for (std::uint32_t bits = 3; bits < (1u << 16); bits += 2) {
      std::uint32_t element = 0;
      for (unsigned t = 0; t < 16; ++t) {
        if (bits & (1u << t)) element |= crc32::GF_ONE >> t;
      }
      all.push_back({bits, *logs.bit_log(element)});
    }
    return all;
  }();
  return shapes;
}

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
  const FieldLogs& logs = FieldLogs::shared();
  const std::uint64_t log_s = *logs.byte_log(syndrome);
  for (unsigned mask = 1; mask < 256; ++mask) {
    if ((std::popcount(mask) == 1) != one_bit) continue;
    // syndrome = crc_table[mask] * x^(8k), k = n - 1 - i.
    const std::uint64_t log_d = *logs.byte_log(crc32::crc_table[mask]);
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
  // A burst of shape q whose last flipped bit is at stream position L adds
  // x^(8n + 31 - L) q (bits.h: each bit p adds x^(8n + 31 - p)), so
  //   L = 8n + 31 + log q - log syndrome  (mod 2^32 - 1),
  // one residue a shape, and the positions below 8n with it.
  std::vector<Mend> mends;
  const std::uint64_t order = crc32::GF_ORDER;
  const std::uint64_t bits = n > (UINT64_MAX >> 3) ? UINT64_MAX : 8 * n;
  const std::uint64_t base = (8 * (n % order) + 31 + order - *FieldLogs::shared().bit_log(syndrome)) % order;
  for (const BurstShape& shape : burst_shapes()) {
    const unsigned span = 31 - static_cast<unsigned>(std::countl_zero(shape.bits));  // last to first
    for (std::uint64_t last = (base + shape.log) % order; last < bits; last += order) {
      // Within one byte it is a wrong byte, not a burst.
      if (last >= span && (last & 7) < span) {
        std::array<ByteFix, 16> flips{};
        std::size_t count = 0;
        for (std::uint32_t rest = shape.bits; rest != 0; rest &= rest - 1) {
          const std::uint64_t p = last - static_cast<unsigned>(std::countr_zero(rest));
          flips[count++] = {p / 8, static_cast<std::uint8_t>(1u << (p % 8))};
        }
        mends.push_back(changed_bytes(MendClass::Burst, std::span(flips).first(count)));
      }
      if (bits - last <= order) break;  // the next would pass the end, or 2^64
    }
  }
  std::sort(mends.begin(), mends.end(), [](const Mend& a, const Mend& b) { return a.first_offset() < b.first_offset(); });
  return mends;
}

namespace {

// The offset h of the register the slider holds, R = D + h. The slider's
// step on its register is crc_reg_byte(R, in) XOR leave[out], with a window
// of 0 bytes leave[b] = crc(b) = crc_table[b] XOR crc(0x00) (roll.h): D's
// step on in XOR out, and the constant crc(0x00). So R steps as D does
// when h = h x^8 + crc(0x00), that is h = crc(0x00) / (1 + x^8); and
// D(c) = 0 when R(c) = h.
std::uint32_t cut_offset() {
  const std::uint8_t zero = 0;
  return crc32::gf_mul(crc32::crc32_of({&zero, 1}), crc32::gf_inv(crc32::GF_ONE ^ (crc32::GF_ONE >> 8)));
}

crc32::Crc crc_of_register(std::uint32_t reg) { return crc32::to_crc(crc32::Register{reg}); }

}  // namespace

CutScan::CutScan(std::uint64_t len, std::uint64_t target_len, crc32::Crc copy_crc, crc32::Crc head_crc,
                 crc32::Crc target_crc, crc32::Kernel kernel)
    : e_(len - target_len), slider_(0, crc_of_register(cut_offset()), kernel) {
  // With A the bytes before the cut at c, M the e cut bytes and B the rest,
  // and P(j) the bare register after the first j bytes: bare(A || M) =
  // x^(8e) P(c) + bare(M) = P(c + e), so the copy and the cut one differ in
  // bare CRC by x^(8|B|) ((x^(8e) + 1) P(c) + bare(M)) = x^(8(n - c))
  // (P(c + e) + P(c)), n the target length. A CRC is the bare CRC plus
  // crc(zeros of the same length), so the cut is right when
  //   P(c + e) + P(c) + R x^(8c) = 0,  R = Q x^(-8n),
  //   Q = crc(copy) + crc(0^|copy|) + target + crc(0^n).
  // That sum is D(c). One byte on, each of its three terms takes its own
  // byte (byte[c + e], byte[c] and a zero), and the step is linear in
  // register and byte together: D takes their XOR.
  const auto u32 = [](crc32::Crc crc) { return static_cast<std::uint32_t>(crc); };
  const std::uint32_t q = u32(copy_crc) ^ u32(crc32::extend_by_zeros(crc32::Crc{0}, len)) ^ u32(target_crc) ^
                          u32(crc32::extend_by_zeros(crc32::Crc{0}, target_len));
  const std::uint32_t head_bare = u32(head_crc) ^ u32(crc32::extend_by_zeros(crc32::Crc{0}, e_));
  const std::uint32_t d0 = head_bare ^ crc32::gf_mul(q, crc32::gf_x8n_inverse(target_len));
  if (d0 == 0) cuts_.push_back(0);
  window_ = crc_of_register(d0 ^ cut_offset());
}

void CutScan::feed(std::span<const std::uint8_t> lead, std::span<const std::uint8_t> trail) {
  common::check(lead.size() == trail.size(), "lead.size() == trail.size()");
  matches_.clear();
  window_ = slider_.slide(trail, lead, window_, matches_);
  for (const std::uint32_t i : matches_) {
    // A step that took a zero byte (byte[c] == byte[c + e]) only carries a
    // cut found one byte earlier: that cut gives the same bytes.
    if (lead[i] != trail[i]) cuts_.push_back(at_ + i + 1);
  }
  at_ += lead.size();
}

std::vector<Mend> CutScan::found() const {
  std::vector<Mend> mends;
  mends.reserve(cuts_.size());
  for (const std::uint64_t c : cuts_) mends.push_back(cut(c, e_));
  return mends;
}

std::vector<Mend> cut_mends(std::span<const std::uint8_t> bytes, std::uint64_t target_len, crc32::Crc target_crc) {
  const std::uint64_t e = bytes.size() - target_len;
  CutScan scan(bytes.size(), target_len, crc32::Crc{crc32::crc32_of(bytes)}, crc32::Crc{crc32::crc32_of(bytes.first(e))},
               target_crc);
  scan.feed(bytes.first(target_len), bytes.subspan(e, target_len));
  return scan.found();
}

}  // namespace crcmend
