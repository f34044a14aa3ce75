/*
 * Checks the block-wise views of a repaired file against crcmend::apply, which builds the file
 * whole. One test compares digests, the other joins the pieces and compares bytes. The random
 * generators have fixed seeds, so a failure repeats with the same data.
 */
#include "crcmend/src/confirm.h"

#include <gtest/gtest.h>

#include <random>

#include "crcmend/src/oracle_test.h"

namespace crcmend {
namespace {

// Hashes everything in one update from a fresh hasher, so the expected value owes nothing to the
// shared prefix under test.
digest::Digest digest_of(std::span<const std::uint8_t> bytes, digest::Algorithm algorithm) {
  digest::Hasher hasher(algorithm);
  hasher.update(bytes);
  return std::move(hasher).finish();
}

// Candidates that share their prefixes, at the file's two ends and at one
// offset twice: each digest is the one of the file built whole, for every
// algorithm; and the walk stops when told to.
TEST(DigestMends, GiveEachRepairedFilesDigest) {
  std::mt19937 rng(8);
  const auto bytes = testing::random_bytes(5000, rng);
  const ByteFix a[] = {{0, 1}}, b[] = {{10, 0x80}, {4999, 0x01}}, c[] = {{10, 0x03}}, d[] = {{4999, 0xFF}};
  // The first changes lie at 0, 0, 10, 10, 2000 and 4999, so the prefix is used empty, extended,
  // and used again unextended. The cut at 2000 removes all the rest, leaving nothing to hash after
  // the prefix.
  const std::vector<Mend> mends = {changed_bytes(MendClass::OneBit, a), cut(0, 7), changed_bytes(MendClass::TwoBits, b),
                                   changed_bytes(MendClass::OneByte, c), cut(2000, 3000), changed_bytes(MendClass::OneByte, d)};
  for (const digest::Algorithm algorithm : digest::ALGORITHMS) {
    std::vector<std::size_t> seen;
    digest_mends(bytes, mends, algorithm, [&](std::size_t k, const digest::Digest& got) {
      const std::vector<std::uint8_t> repaired = crcmend::apply(mends[k], bytes);
      EXPECT_EQ(got, digest_of(repaired, algorithm)) << k;
      seen.push_back(k);
      return true;
    });
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  }
  std::size_t calls = 0;
  // The first call returns true (1 < 2) and the second false, so a third would show a missed stop.
  digest_mends(bytes, mends, digest::Algorithm::Md5, [&](std::size_t, const digest::Digest&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2u);
}

TEST(RepairedPieces, JoinToTheRepairedFile) {
  std::mt19937 rng(9);
  const auto bytes = testing::random_bytes(100, rng);
  const ByteFix fixes[] = {{0, 0x10}, {50, 0x01}, {99, 0x80}};
  // Changes at the first and last byte give empty outer runs; the cuts remove everything, two
  // bytes in the middle, and nothing.
  for (const Mend& mend : {changed_bytes(MendClass::ThreeBits, fixes), cut(0, 100), cut(40, 2), cut(100, 0)}) {
    std::vector<std::uint8_t> new_bytes;
    std::vector<std::uint8_t> joined;
    for (const auto piece : repaired_pieces(mend, bytes, new_bytes)) joined.insert(joined.end(), piece.begin(), piece.end());
    EXPECT_EQ(joined, crcmend::apply(mend, bytes));
  }
}

}  // namespace
}  // namespace crcmend
