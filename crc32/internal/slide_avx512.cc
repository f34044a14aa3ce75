// The 64-lane kernel: four groups of 16 registers, one 512-bit vector each.
// Compiled for AVX-512 F alone and called only where the processor has it.
//
// A step needs, in every lane, the byte entering and the byte leaving. Lanes
// lie a segment apart, so 64 bytes of each of 16 lanes are loaded as 16
// vectors and transposed as a 16 x 16 matrix of 32-bit words: word m of the
// result holds bytes 4m to 4m + 3 of every lane, ready for four steps. The
// 256-entry tables become pairs of 16-entry tables (see SlideTables in slide_kernels.h), which
// vpermd looks up in a register, indexed by the low four bits of each word.

#include <immintrin.h>

#include "crc32/internal/slide_kernels.h"

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined vector and then warn about it. (clang knows neither warning.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace crc32::internal {
namespace {

constexpr std::size_t GROUPS = AVX512_LANES / 16;

// vpternlogd's truth table for a XOR b XOR c: bit (a b c) of the immediate
// is the result for those inputs, 1 where an odd number of them are set.
constexpr int XOR3 = 0x96;

// vshufi32x4's immediate: result 128-bit lanes 0 and 1 from the first vector,
// 2 and 3 from the second, each picked by two bits.
constexpr int pick_128(int first_0, int first_1, int second_0, int second_1) {
  return first_0 | first_1 << 2 | second_0 << 4 | second_1 << 6;
}
constexpr int LOW_HALVES = pick_128(0, 1, 0, 1);       // 0x44
constexpr int HIGH_HALVES = pick_128(2, 3, 2, 3);      // 0xEE
constexpr int EVEN_QUARTERS = pick_128(0, 2, 0, 2);    // 0x88
constexpr int ODD_QUARTERS = pick_128(1, 3, 1, 3);     // 0xDD
static_assert(LOW_HALVES == 0x44 && HIGH_HALVES == 0xEE && EVEN_QUARTERS == 0x88 && ODD_QUARTERS == 0xDD);

// rows[l] = the 64 bytes at base + l * stride, as 16 words; out[m] = word m
// of every row.
__attribute__((target("avx512f"))) inline void transpose_16x16(const std::uint8_t* base, std::size_t stride,
                                                               __m512i* out) {
  __m512i r[16], a[16], b[16];
  for (int l = 0; l < 16; ++l) r[l] = _mm512_loadu_si512(base + static_cast<std::size_t>(l) * stride);
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // Now, within each 128-bit lane q, b[4i + c] holds words 4q + c of rows
  // 4i to 4i + 3.
  for (int i = 0; i < 4; ++i) {
    b[4 * i + 0] = _mm512_unpacklo_epi64(a[4 * i + 0], a[4 * i + 2]);
    b[4 * i + 1] = _mm512_unpackhi_epi64(a[4 * i + 0], a[4 * i + 2]);
    b[4 * i + 2] = _mm512_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm512_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
  }
  // Word 4q + c of every row: 128-bit lane q of b[c], b[4 + c], b[8 + c],
  // b[12 + c], a 4 x 4 transpose of 128-bit lanes.
  for (int c = 0; c < 4; ++c) {
    const __m512i s0 = _mm512_shuffle_i32x4(b[c], b[4 + c], LOW_HALVES);
    const __m512i s1 = _mm512_shuffle_i32x4(b[c], b[4 + c], HIGH_HALVES);
    const __m512i s2 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], LOW_HALVES);
    const __m512i s3 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], HIGH_HALVES);
    out[c] = _mm512_shuffle_i32x4(s0, s2, EVEN_QUARTERS);
    out[4 + c] = _mm512_shuffle_i32x4(s0, s2, ODD_QUARTERS);
    out[8 + c] = _mm512_shuffle_i32x4(s1, s3, EVEN_QUARTERS);
    out[12 + c] = _mm512_shuffle_i32x4(s1, s3, ODD_QUARTERS);
  }
}

// One wanted register: compare with it. A block where some lane matched is
// slid again in those lanes alone, one byte at a time, to find where.
struct VectorOneWant {
  static constexpr bool KEEPS_STEPS = false;
  __m512i want;
  std::uint32_t reg;
  __attribute__((target("avx512f"))) explicit VectorOneWant(const WantSet& wants)
      : want(_mm512_set1_epi32(static_cast<int>(wants.first()))), reg(wants.first()) {}
  __attribute__((target("avx512f"))) __mmask16 may_contain(__m512i regs) const {
    return _mm512_cmpeq_epi32_mask(regs, want);
  }
  [[nodiscard]] bool contains(std::uint32_t r) const { return r == reg; }
};

// A few (WantSet::few): compare with each, and find where as for one.
struct VectorFewWants {
  static constexpr bool KEEPS_STEPS = false;
  __m512i want[WantSet::FEW_MAX];
  std::size_t count;
  const WantSet& set;
  __attribute__((target("avx512f"))) explicit VectorFewWants(const WantSet& wants)
      : count(wants.regs().size()), set(wants) {
    for (std::size_t w = 0; w < count; ++w) want[w] = _mm512_set1_epi32(static_cast<int>(wants.regs()[w]));
  }
  __attribute__((target("avx512f"))) __mmask16 may_contain(__m512i regs) const {
    __mmask16 any = _mm512_cmpeq_epi32_mask(regs, want[0]);
    for (std::size_t w = 1; w < count; ++w) any = _kor_mask16(any, _mm512_cmpeq_epi32_mask(regs, want[w]));
    return any;
  }
  [[nodiscard]] bool contains(std::uint32_t r) const { return set.contains(r); }
};

// Many: the WantSet's bitmap, one gathered word per lane. Too many registers
// pass it for a block's lanes to be slid again, so the kernel keeps every
// step's registers and which passed, and looks those up in the set.
struct VectorManyWants {
  static constexpr bool KEEPS_STEPS = true;
  const int* words;
  __m512i mask, one, low_five;
  __attribute__((target("avx512f"))) explicit VectorManyWants(const WantSet& wants)
      : words(reinterpret_cast<const int*>(wants.filter().words)),
        mask(_mm512_set1_epi32(static_cast<int>(wants.filter().mask))),
        one(_mm512_set1_epi32(1)),
        low_five(_mm512_set1_epi32(31)) {}
  // WantSet::Filter::may_contain in every lane.
  __attribute__((target("avx512f"))) __mmask16 may_contain(__m512i reg) const {
    const __m512i word = _mm512_i32gather_epi32(_mm512_and_si512(_mm512_srli_epi32(reg, 5), mask), words, 4);
    return _mm512_test_epi32_mask(word, _mm512_sllv_epi32(one, _mm512_and_si512(reg, low_five)));
  }
};

constexpr std::size_t BLOCK_STEPS = LANE_BLOCK;

// What VectorManyWants keeps of a block: each step's registers and the lanes
// whose register passed the bitmap, per group.
struct BlockSteps {
  alignas(64) std::uint32_t regs[BLOCK_STEPS][GROUPS][16];
  __mmask16 passed[BLOCK_STEPS][GROUPS];
};

template <class Wants>
__attribute__((target("avx512f"))) void slide_lanes(const LaneRun& run, const Wants& wants,
                                                    BlockSteps* steps) {
  const SlideTables& t = *run.tables;
  const __m512i enter_lo = _mm512_load_si512(t.enter_lo.data());
  const __m512i enter_hi = _mm512_load_si512(t.enter_hi.data());
  const __m512i leave_lo = _mm512_load_si512(t.leave_lo.data());
  const __m512i leave_hi = _mm512_load_si512(t.leave_hi.data());

  __m512i reg[GROUPS];
  for (std::size_t g = 0; g < GROUPS; ++g) reg[g] = _mm512_loadu_si512(run.regs + 16 * g);

  alignas(64) std::uint32_t start[AVX512_LANES];
  __m512i in[GROUPS][16], out[GROUPS][16];
  for (std::size_t block = 0; block < run.seg; block += LANE_BLOCK) {
    for (std::size_t g = 0; g < GROUPS; ++g) {
      transpose_16x16(run.enter + 16 * g * run.seg + block, run.seg, in[g]);
      transpose_16x16(run.leave + 16 * g * run.seg + block, run.seg, out[g]);
      _mm512_store_si512(start + 16 * g, reg[g]);
    }
    __mmask16 any[GROUPS] = {};
    for (int m = 0; m < 16; ++m) {
      __m512i a[GROUPS], o[GROUPS];
      for (std::size_t g = 0; g < GROUPS; ++g) {
        a[g] = in[g][m];
        o[g] = out[g][m];
      }
      for (int k = 0; k < 4; ++k) {
        for (std::size_t g = 0; g < GROUPS; ++g) {
          // The byte is the low 8 bits; the bits above it do not matter, as
          // the permutes read only the low 4 of each word.
          const __m512i x = _mm512_xor_si512(reg[g], a[g]);
          const __m512i e =
              _mm512_ternarylogic_epi32(_mm512_srli_epi32(reg[g], 8), _mm512_permutexvar_epi32(x, enter_lo),
                                        _mm512_permutexvar_epi32(_mm512_srli_epi32(x, 4), enter_hi), XOR3);
          reg[g] =
              _mm512_ternarylogic_epi32(e, _mm512_permutexvar_epi32(o[g], leave_lo),
                                        _mm512_permutexvar_epi32(_mm512_srli_epi32(o[g], 4), leave_hi), XOR3);
          const __mmask16 passed = wants.may_contain(reg[g]);
          if constexpr (Wants::KEEPS_STEPS) {
            _mm512_store_si512(steps->regs[4 * m + k][g], reg[g]);
            steps->passed[4 * m + k][g] = passed;
          }
          any[g] = _kor_mask16(any[g], passed);
          a[g] = _mm512_srli_epi32(a[g], 8);
          o[g] = _mm512_srli_epi32(o[g], 8);
        }
      }
    }
    for (std::size_t g = 0; g < GROUPS; ++g) {
      if (any[g] == 0) [[likely]]
        continue;
      if constexpr (Wants::KEEPS_STEPS) {
        // Step by step, so that each lane's matches come out rising.
        for (std::size_t step = 0; step < BLOCK_STEPS; ++step) {
          for (unsigned passed = steps->passed[step][g]; passed != 0; passed &= passed - 1) {
            const unsigned lane = static_cast<unsigned>(__builtin_ctz(passed));
            const std::uint32_t r = steps->regs[step][g][lane];
            const std::size_t l = 16 * g + lane;
            if (run.wants->contains(r)) {
              run.found[l].push_back({static_cast<std::uint32_t>(l * run.seg + block + step), r});
            }
          }
        }
      } else {
        // A match somewhere in the block: find where by sliding the lanes
        // that had one over it again, one byte at a time.
        for (std::size_t l = 16 * g; l < 16 * g + 16; ++l) {
          if (((any[g] >> (l - 16 * g)) & 1) == 0) continue;
          std::uint32_t r = start[l];
          for (std::size_t j = block; j < block + LANE_BLOCK; ++j) {
            const std::size_t i = l * run.seg + j;
            r = slide_step(r, run.enter[i], run.leave[i], t.leave);
            if (wants.contains(r)) run.found[l].push_back({static_cast<std::uint32_t>(i), r});
          }
        }
      }
    }
  }
  for (std::size_t g = 0; g < GROUPS; ++g) _mm512_storeu_si512(run.regs + 16 * g, reg[g]);
}

}  // namespace

void slide_lanes_avx512_one(const LaneRun& run) { slide_lanes(run, VectorOneWant(*run.wants), nullptr); }

void slide_lanes_avx512_few(const LaneRun& run) { slide_lanes(run, VectorFewWants(*run.wants), nullptr); }

void slide_lanes_avx512_many(const LaneRun& run) {
  BlockSteps steps;
  slide_lanes(run, VectorManyWants(*run.wants), &steps);
}

}  // namespace crc32::internal
