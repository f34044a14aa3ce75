// The 64-lane byte-sliced kernel: GFNI's affine byte transform on AVX-512 BW
// vectors. Called only where the processor has AVX-512 F, BW and GFNI.
//
// Four vectors hold the 64 lanes' registers a byte at a time: byte l of r[k]
// is byte k of lane l's register, carried as reg ^ zero_window so that a
// step adds nothing but two linear maps of its bytes (SlideTables). With x
// the low bytes XOR the entering ones, o the leaving ones, and A_k, B_k byte
// k of crc_table and of the leave table's linear part, one step is
//
//   r0' = r1 ^ A0(x) ^ B0(o)    r1' = r2 ^ A1(x) ^ B1(o)
//   r2' = r3 ^ A2(x) ^ B2(o)    r3' =      A3(x) ^ B3(o)
//
// the register shifted down a byte and the two table entries added, each
// A_k and B_k one vgf2p8affineqb of all 64 lanes. The entering and leaving
// bytes come as 16 bytes of each lane at a time, transposed so that vector
// j holds byte j of every lane.
//
// Every function here carries the target attribute rather than the file a
// -m flag: with the flag the compiler may put AVX-512 code into this file's
// copies of inline library functions (a vector's growth), and the linker may
// keep those copies for the whole program.

#include <immintrin.h>

#include "crc32/internal/slide_kernels.h"

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined vector and then warn about it. (clang knows neither warning.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define REPAIR_GFNI __attribute__((target("avx512f,avx512bw,gfni")))

namespace crc32::internal {
namespace {

static_assert(AVX512_LANES == 64, "one byte of a vector per lane");
// Steps per transpose: each lane's row is one 16-byte load.
constexpr std::size_t STEPS = 16;
static_assert(LANE_BLOCK % STEPS == 0);

// vpternlogd's truth tables: bit (a b c) of the immediate is the result for
// those inputs.
constexpr int XOR3 = 0x96;          // a ^ b ^ c
constexpr int XOR_THEN_OR = 0xBE;   // (a ^ b) | c
static_assert(((0xF0 ^ 0xCC) ^ 0xAA) == XOR3 && ((0xF0 ^ 0xCC) | 0xAA) == XOR_THEN_OR);

// out[j] = byte j of the 16 at base + l * stride, for every lane l in byte
// l. Each 128-bit quarter q of the vectors holds lanes 16q to 16q + 15: the
// rows go into quarters by inserts, and a 16 x 16 byte transpose inside each
// quarter, four rounds of unpacks, does the rest. After round 1, element w
// of t[8h + i] holds rows 2i and 2i + 1 at column 8h + w; each round doubles
// the rows an element holds and halves the columns a vector does, so that
// after round 4 vector j holds all 16 rows at column j.
REPAIR_GFNI inline void transpose_64x16(const std::uint8_t* base, std::size_t stride, __m512i* out) {
  __m512i q[16], t[16];
  const auto row = [base, stride](std::size_t lane) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + lane * stride));
  };
  for (std::size_t g = 0; g < 16; ++g) {
    __m512i v = _mm512_castsi128_si512(row(g));
    v = _mm512_inserti32x4(v, row(16 + g), 1);
    v = _mm512_inserti32x4(v, row(32 + g), 2);
    q[g] = _mm512_inserti32x4(v, row(48 + g), 3);
  }
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm512_unpacklo_epi8(q[2 * i], q[2 * i + 1]);
    t[8 + i] = _mm512_unpackhi_epi8(q[2 * i], q[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 4; ++i) {
      q[8 * h + i] = _mm512_unpacklo_epi16(t[8 * h + 2 * i], t[8 * h + 2 * i + 1]);
      q[8 * h + 4 + i] = _mm512_unpackhi_epi16(t[8 * h + 2 * i], t[8 * h + 2 * i + 1]);
    }
  }
  for (int hg = 0; hg < 4; ++hg) {
    for (int i = 0; i < 2; ++i) {
      t[4 * hg + i] = _mm512_unpacklo_epi32(q[4 * hg + 2 * i], q[4 * hg + 2 * i + 1]);
      t[4 * hg + 2 + i] = _mm512_unpackhi_epi32(q[4 * hg + 2 * i], q[4 * hg + 2 * i + 1]);
    }
  }
  for (int hgf = 0; hgf < 8; ++hgf) {
    out[2 * hgf] = _mm512_unpacklo_epi64(t[2 * hgf], t[2 * hgf + 1]);
    out[2 * hgf + 1] = _mm512_unpackhi_epi64(t[2 * hgf], t[2 * hgf + 1]);
  }
}

// One wanted register, or a few, compared a byte at a time: a byte of
// (r0 ^ w0) | (r1 ^ w1) | (r2 ^ w2) is zero where a lane's register has the
// low three bytes of a want. The kernel keeps the least such byte of each
// lane over 16 steps; where one is zero, it slides those 16 steps again in
// that lane alone, comparing whole registers, to find where. The top byte
// is left out: a register passes without being wanted once in 2^24 steps,
// and a step costs one operation less per want (8 wants slid a 1 MiB span
// at 6.96 GB/s against 6.45 with all four bytes compared, one want the
// kernel alone at 18.8 against 18.4; slide_bench, medians of 3 rounds).
// ONE: a single want, whose loop the compiler unrolls away.
template <bool ONE>
struct ByteWants {
  // want[w][k]: byte k of want w, carried as the registers are, in all 64
  // bytes.
  __m512i want[WantSet::FEW_MAX][3];
  std::size_t count;
  const WantSet& set;

  REPAIR_GFNI ByteWants(const WantSet& wants, std::uint32_t zero_window) : count(wants.regs().size()), set(wants) {
    for (std::size_t w = 0; w < count; ++w) {
      const std::uint32_t carried = wants.regs()[w] ^ zero_window;
      for (int k = 0; k < 3; ++k) want[w][k] = _mm512_set1_epi8(static_cast<char>(carried >> (8 * k)));
    }
  }
  // Zero in the bytes of the lanes whose register is a want.
  REPAIR_GFNI __m512i distance(const __m512i (&r)[4]) const {
    __m512i least = distance(r, want[0]);
    if constexpr (!ONE) {
      for (std::size_t w = 1; w < count; ++w) least = _mm512_min_epu8(least, distance(r, want[w]));
    }
    return least;
  }
  REPAIR_GFNI static __m512i distance(const __m512i (&r)[4], const __m512i (&w)[3]) {
    __m512i d = _mm512_xor_si512(r[0], w[0]);
    d = _mm512_ternarylogic_epi32(r[1], w[1], d, XOR_THEN_OR);
    return _mm512_ternarylogic_epi32(r[2], w[2], d, XOR_THEN_OR);
  }
  [[nodiscard]] bool contains(std::uint32_t reg) const { return ONE ? reg == set.first() : set.contains(reg); }
};

// One step of all 64 lanes, as at the top of the file.
REPAIR_GFNI inline __m512i affine(__m512i bytes, __m512i matrix) {
  return _mm512_gf2p8affine_epi64_epi8(bytes, matrix, 0);
}

REPAIR_GFNI inline void step(__m512i (&r)[4], __m512i in, __m512i out, const __m512i (&enter)[4],
                             const __m512i (&leave)[4]) {
  const __m512i x = _mm512_xor_si512(r[0], in);
  r[0] = _mm512_ternarylogic_epi64(r[1], affine(x, enter[0]), affine(out, leave[0]), XOR3);
  r[1] = _mm512_ternarylogic_epi64(r[2], affine(x, enter[1]), affine(out, leave[1]), XOR3);
  r[2] = _mm512_ternarylogic_epi64(r[3], affine(x, enter[2]), affine(out, leave[2]), XOR3);
  r[3] = _mm512_xor_si512(affine(x, enter[3]), affine(out, leave[3]));
}

template <bool ONE>
REPAIR_GFNI void slide_lanes(const LaneRun& run, const ByteWants<ONE>& wants) {
  const SlideTables& t = *run.tables;
  const std::uint32_t zeros = t.zero_window;
  __m512i enter[4], leave[4];
  for (int k = 0; k < 4; ++k) {
    enter[k] = _mm512_set1_epi64(static_cast<long long>(t.enter_bytes[k]));
    leave[k] = _mm512_set1_epi64(static_cast<long long>(t.leave_bytes[k]));
  }

  // The registers in, carried and sliced into bytes; and back out at the end.
  alignas(64) std::uint8_t bytes[4][AVX512_LANES];
  for (std::size_t l = 0; l < AVX512_LANES; ++l) {
    const std::uint32_t carried = run.regs[l] ^ zeros;
    for (int k = 0; k < 4; ++k) bytes[k][l] = static_cast<std::uint8_t>(carried >> (8 * k));
  }
  __m512i r[4];
  for (int k = 0; k < 4; ++k) r[k] = _mm512_load_si512(bytes[k]);

  // Each lane's 64-byte line is read 16 bytes at a time, in four turns of
  // all 64 lanes. Lanes a multiple of 1 KiB apart (a scan's 64 KiB slice)
  // put their lines on so few L1 sets that they are evicted between turns;
  // there, a block's lines are copied whole to a buffer first, and read from
  // it: 64 lanes 1 KiB apart slid at 12.3 GB/s so, at 10.5 without (and 18.4
  // at 960 bytes apart, 16.5 through the buffer), kernel alone, one want,
  // slide_bench, medians of 3 rounds.
  const bool stage = run.seg % 1024 == 0;
  alignas(64) std::uint8_t staged[2][AVX512_LANES * LANE_BLOCK];
  __m512i in[STEPS], out[STEPS];
  for (std::size_t at = 0; at < run.seg; at += STEPS) {
    if (stage) {
      if (at % LANE_BLOCK == 0) {
        for (std::size_t l = 0; l < AVX512_LANES; ++l) {
          _mm512_store_si512(staged[0] + l * LANE_BLOCK, _mm512_loadu_si512(run.enter + l * run.seg + at));
          _mm512_store_si512(staged[1] + l * LANE_BLOCK, _mm512_loadu_si512(run.leave + l * run.seg + at));
        }
      }
      transpose_64x16(staged[0] + at % LANE_BLOCK, LANE_BLOCK, in);
      transpose_64x16(staged[1] + at % LANE_BLOCK, LANE_BLOCK, out);
    } else {
      transpose_64x16(run.enter + at, run.seg, in);
      transpose_64x16(run.leave + at, run.seg, out);
    }
    for (int k = 0; k < 4; ++k) _mm512_store_si512(bytes[k], r[k]);
    __m512i least = _mm512_set1_epi8(-1);
    for (std::size_t j = 0; j < STEPS; ++j) {
      step(r, in[j], out[j], enter, leave);
      least = _mm512_min_epu8(least, wants.distance(r));
    }
    const __mmask64 matched = _mm512_cmpeq_epi8_mask(least, _mm512_setzero_si512());
    if (matched == 0) [[likely]]
      continue;
    // A match somewhere in these steps: slide the lanes that had one over
    // them again, from the registers kept in bytes, one byte at a time.
    for (std::uint64_t lanes = matched; lanes != 0; lanes &= lanes - 1) {
      const auto l = static_cast<std::size_t>(__builtin_ctzll(lanes));
      std::uint32_t reg = zeros;
      for (int k = 0; k < 4; ++k) reg ^= std::uint32_t{bytes[k][l]} << (8 * k);
      for (std::size_t j = at; j < at + STEPS; ++j) {
        const std::size_t i = l * run.seg + j;
        reg = slide_step(reg, run.enter[i], run.leave[i], t.leave);
        if (wants.contains(reg)) run.found[l].push_back({static_cast<std::uint32_t>(i), reg});
      }
    }
  }

  for (int k = 0; k < 4; ++k) _mm512_store_si512(bytes[k], r[k]);
  for (std::size_t l = 0; l < AVX512_LANES; ++l) {
    std::uint32_t reg = zeros;
    for (int k = 0; k < 4; ++k) reg ^= std::uint32_t{bytes[k][l]} << (8 * k);
    run.regs[l] = reg;
  }
}

}  // namespace

void slide_lanes_gfni_one(const LaneRun& run) {
  slide_lanes(run, ByteWants<true>(*run.wants, run.tables->zero_window));
}

void slide_lanes_gfni_few(const LaneRun& run) {
  slide_lanes(run, ByteWants<false>(*run.wants, run.tables->zero_window));
}

}  // namespace crc32::internal
