#include "crcmend/src/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "crc32/gf32.h"
#include "crc32/testing/slide_oracle.h"
#include "crcmend/src/oracle_test.h"

namespace crcmend {
namespace {

using testing::bitwise_crc;
using testing::random_bytes;

std::uint32_t syndrome_of(std::span<const std::uint8_t> damaged, std::uint32_t target) {
  return syndrome(crc32::Crc{bitwise_crc(damaged)}, crc32::Crc{target});
}

// The repaired files a list of mends makes.
std::set<std::vector<std::uint8_t>> files_of(const std::vector<Mend>& mends, std::span<const std::uint8_t> bytes) {
  std::set<std::vector<std::uint8_t>> files;
  for (const Mend& mend : mends) files.insert(crcmend::apply(mend, bytes));
  return files;
}

TEST(UnextendOneByte, UndoesAZeroByte) {
  std::mt19937 rng(1);
  for (int k = 0; k < 1000; ++k) {
    const std::uint32_t v = static_cast<std::uint32_t>(rng());
    EXPECT_EQ(crc32::crc_reg_byte(unextend_one_byte(v), 0), v);
    EXPECT_EQ(unextend_one_byte(v), crc32::gf_mul(v, crc32::gf_x8n_inverse(1)));
  }
}

// Every byte XOR mask of small files, built and hashed: the searches find
// exactly the files with the target CRC, one-bit masks in one class and
// the rest in the other, whatever the damage.
TEST(OneByteMends, FindExactlyTheBruteForceSet) {
  std::mt19937 rng(2);
  for (const std::size_t n : {1u, 2u, 3u, 17u, 64u, 150u}) {
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " trial " << trial);
      const auto good = random_bytes(n, rng);
      auto damaged = good;
      damaged[rng() % n] ^= static_cast<std::uint8_t>(trial < 2 ? 1u << (rng() % 8) : 1 + rng() % 255);
      const std::uint32_t target = bitwise_crc(good);
      std::set<std::vector<std::uint8_t>> want[2];
      for (std::size_t i = 0; i < n; ++i) {
        for (unsigned mask = 1; mask < 256; ++mask) {
          auto file = damaged;
          file[i] ^= static_cast<std::uint8_t>(mask);
          if (bitwise_crc(file) == target) want[std::popcount(mask) == 1].insert(file);
        }
      }
      EXPECT_TRUE(want[0].count(good) + want[1].count(good) == 1);
      for (const bool one_bit : {false, true}) {
        const auto mends = one_byte_mends(n, syndrome_of(damaged, target), one_bit);
        EXPECT_EQ(files_of(mends, damaged), want[one_bit]);
        EXPECT_TRUE(std::is_sorted(mends.begin(), mends.end(),
                                   [](const Mend& a, const Mend& b) { return a.first_offset() < b.first_offset(); }));
      }
    }
  }
}

// Past 2^32 - 1 bytes the powers of x^8 repeat: a bit flipped at i of a
// longer file also matches at i + 2^32 - 1. A file that long also has
// about 8 chance candidates of other bits: each one's error must give the
// syndrome, checked through the field rather than by hashing 4 GiB.
TEST(OneByteMends, FindEveryOffsetOfALongFile) {
  const std::uint64_t n = crc32::GF_ORDER + 1000;
  const std::uint64_t i = 600;
  // The error's bare CRC: its byte, then n - 1 - i zero bytes.
  const auto error_of = [&](const ByteFix& fix) {
    return crc32::gf_mul(crc32::crc_table[fix.mask], crc32::gf_x8n(n - 1 - fix.offset));
  };
  const std::uint32_t s = error_of({i, 4});
  const auto mends = one_byte_mends(n, s, true);
  for (const std::uint64_t at : {i, i + crc32::GF_ORDER}) {
    EXPECT_TRUE(std::any_of(mends.begin(), mends.end(), [&](const Mend& m) { return m.fixes[0] == ByteFix{at, 4}; }));
  }
  EXPECT_LT(mends.size(), 30u);
  for (const Mend& m : mends) EXPECT_EQ(error_of(m.fixes[0]), s) << m.fixes[0].offset;
}

// Every burst pattern at every offset of files up to 12 bytes, built and
// hashed.
TEST(BurstMends, FindExactlyTheBruteForceSet) {
  std::vector<std::uint32_t> patterns;  // first flipped bit in the first byte, not all in it
  for (std::uint32_t pattern = 256; pattern < (1u << 24); ++pattern) {
    const int first = std::countr_zero(pattern), last = 31 - std::countl_zero(pattern);
    if (first < 8 && last - first <= 15) patterns.push_back(pattern);
  }
  ASSERT_EQ(patterns.size(), BURST_PATTERNS);
  std::mt19937 rng(3);
  for (const std::size_t n : {1u, 2u, 3u, 5u, 12u}) {
    SCOPED_TRACE(n);
    const auto good = random_bytes(n, rng);
    auto damaged = good;
    // Bits 3 and 14 from the first byte (two bytes) when there is room.
    damaged[0] ^= 0x08;
    if (n > 1) damaged[1] ^= 0x40;
    const std::uint32_t target = bitwise_crc(good);
    std::set<std::vector<std::uint8_t>> want;
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::uint32_t pattern : patterns) {
        if ((pattern >> (8 * std::min<std::size_t>(n - i, 3))) != 0) continue;
        auto file = damaged;
        for (std::size_t k = 0; k < 3 && i + k < n; ++k) file[i + k] ^= static_cast<std::uint8_t>(pattern >> (8 * k));
        if (bitwise_crc(file) == target) want.insert(file);
      }
    }
    EXPECT_EQ(want.count(good), n > 1 ? 1u : 0u);
    EXPECT_EQ(files_of(burst_mends(n, syndrome_of(damaged, target)), damaged), want);
  }
}

// A burst far from the end of a 1 MiB file: found through the walk, and
// the syndrome made from the library's concatenation, not by hashing.
TEST(BurstMends, FindABurstInALargeFile) {
  const std::uint64_t n = 1 << 20, i = 12345;
  const std::uint32_t pattern = 0x00F00F;  // bits 0-3 and 12-15
  std::uint32_t bare = 0;
  for (int k = 0; k < 3; ++k) bare = crc32::crc_reg_byte(bare, static_cast<std::uint8_t>(pattern >> (8 * k)));
  const auto mends = burst_mends(n, crc32::gf_mul(bare, crc32::gf_x8n(n - 3 - i)));
  const ByteFix want[] = {{i, 0x0F}, {i + 1, 0xF0}};
  EXPECT_TRUE(std::any_of(mends.begin(), mends.end(), [&](const Mend& m) {
    return std::equal(m.changes().begin(), m.changes().end(), std::begin(want), std::end(want));
  }));
}

// Past 2^32 - 1 bits the powers of x repeat: a burst of a file longer
// than 512 MiB also matches 2^32 - 1 bit positions on, in another place
// within its bytes. Each candidate's error must give the syndrome, checked
// through the field.
TEST(BurstMends, FindEveryPlaceOfALongFile) {
  const std::uint64_t n = std::uint64_t{1} << 30, i = 600;
  const auto error_of = [&](const Mend& m) {
    std::uint32_t sum = 0;
    for (const ByteFix& fix : m.fixes) sum ^= crc32::gf_mul(crc32::crc_table[fix.mask], crc32::gf_x8n(n - 1 - fix.offset));
    return sum;
  };
  const ByteFix burst[] = {{i, 0x0F}, {i + 1, 0xF0}};
  const std::uint32_t s = error_of(changed_bytes(MendClass::Burst, burst));
  const auto mends = burst_mends(n, s);
  EXPECT_TRUE(std::any_of(mends.begin(), mends.end(), [&](const Mend& m) {
    return std::equal(m.changes().begin(), m.changes().end(), std::begin(burst), std::end(burst));
  }));
  // Bits 0-3 of byte 600 and 4-7 of 601 again from bit 8 * 600 + 2^32 - 1
  // on: byte 600 + 536870911, bits 7 and up.
  const std::uint64_t moved = i + (crc32::GF_ORDER + 7) / 8 - 1;
  EXPECT_TRUE(std::any_of(mends.begin(), mends.end(), [&](const Mend& m) { return m.fixes[0] == ByteFix{moved, 0x80}; }));
  for (const Mend& m : mends) EXPECT_EQ(error_of(m), s) << m.fixes[0].offset;
}

// Every cut of every run length from small files, built and hashed; runs
// of one repeated byte give one candidate for the many cuts that make the
// same file.
TEST(CutMends, FindExactlyTheBruteForceSetOnce) {
  std::mt19937 rng(4);
  for (const std::size_t n : {0u, 1u, 7u, 40u}) {
    for (const std::size_t e : {1u, 3u, 16u}) {
      for (const bool repeats : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " e " << e << " repeats " << repeats);
        const auto good = random_bytes(n, rng);
        const std::size_t at = n == 0 ? 0 : rng() % (n + 1);
        auto longer = good;
        std::vector<std::uint8_t> extra = repeats ? std::vector<std::uint8_t>(e, at == 0 ? 0 : good[at - 1])
                                                  : random_bytes(e, rng);
        longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        const std::uint32_t target = bitwise_crc(good);
        std::set<std::vector<std::uint8_t>> want;
        for (std::size_t c = 0; c <= n; ++c) {
          auto file = longer;
          file.erase(file.begin() + static_cast<std::ptrdiff_t>(c), file.begin() + static_cast<std::ptrdiff_t>(c + e));
          if (bitwise_crc(file) == target) want.insert(file);
        }
        EXPECT_EQ(want.count(good), 1u);
        const auto mends = cut_mends(longer, n, crc32::Crc{target});
        EXPECT_EQ(files_of(mends, longer), want);
        EXPECT_EQ(mends.size(), want.size());
      }
    }
  }
}

// A copy long enough for the slider's lanes, with 100 bytes inserted at a
// place in each of several lanes and at the ends: fed whole and in blocks
// of odd sizes on every kernel the machine runs, the scan finds the cuts
// one register fed a byte at a time finds, the inserted run's among them.
TEST(CutScan, LanesAndBlocksFindWhatOneByteAtATimeFinds) {
  std::mt19937 rng(6);
  const std::size_t n = 300000, e = 100;
  const auto good = random_bytes(n, rng);
  for (const std::size_t at : {std::size_t{0}, n / 8, n / 8 + 1, n / 2 + 17, n - 1, n}) {
    SCOPED_TRACE(at);
    auto longer = good;
    const auto extra = random_bytes(e, rng);
    longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
    const crc32::Crc target{bitwise_crc(good)};
    const auto scan_in = [&](std::size_t block, crc32::Kernel kernel = crc32::Kernel::Serial) {
      CutScan scan(longer.size(), n, crc32::Crc{bitwise_crc(longer)},
                   crc32::Crc{bitwise_crc(std::span(longer).first(e))}, target, kernel);
      for (std::size_t c = 0; c < n; c += block) {
        const std::size_t len = std::min(block, n - c);
        scan.feed(std::span(longer).subspan(c, len), std::span(longer).subspan(c + e, len));
      }
      EXPECT_EQ(scan.fed(), n);
      return scan.found();
    };
    const auto one_at_a_time = scan_in(1);
    EXPECT_EQ(files_of(one_at_a_time, longer), std::set<std::vector<std::uint8_t>>{good});
    for (const crc32::Kernel kernel : crc32::testing::kernels_here()) {
      SCOPED_TRACE(crc32::kernel_name(kernel));
      EXPECT_EQ(scan_in(n, kernel), one_at_a_time);
      EXPECT_EQ(scan_in(65537, kernel), one_at_a_time);
    }
    EXPECT_EQ(cut_mends(longer, n, target), one_at_a_time);
  }
}

}  // namespace
}  // namespace crcmend
