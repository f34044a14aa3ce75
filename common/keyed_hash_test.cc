#include "common/keyed_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/testing/crc_keeping_change.h"

namespace common {
namespace {

std::span<const std::uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Split anyhow, zeros fed as zeros: one digest, the one-call one.
TEST(KeyedHasher, SameDigestHoweverTheBytesAreSplit) {
  std::mt19937 rng(5);
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 3000 < 1000 ? '\0' : static_cast<char>(rng());
  const KeyedDigest whole = keyed_digest(view(bytes));
  for (const std::size_t cut : {1, 17, 240, 4096, 65536}) {
    KeyedHasher h;
    for (std::size_t at = 0; at < bytes.size(); at += cut) {
      const std::string piece = bytes.substr(at, cut);
      if (piece.find_first_not_of('\0') == std::string::npos) {
        h.update_zeros(piece.size());
      } else {
        h.update(view(piece));
      }
    }
    EXPECT_EQ(h.digest(), whole) << cut;
    h.reset();
    EXPECT_EQ(h.digest(), keyed_digest({}));
  }
}

// The change of four bytes that keeps a CRC-32 does not keep the digest,
// wherever it is made.
TEST(KeyedHasher, ChangeThatKeepsTheCrcChangesTheDigest) {
  const auto& change = testing_support::crc_keeping_change();
  std::string bytes(300, 'a');
  const KeyedDigest before = keyed_digest(view(bytes));
  for (const std::size_t at : {std::size_t{0}, std::size_t{100}, bytes.size() - change.span()}) {
    std::string changed = bytes;
    change.apply(changed, at);
    EXPECT_NE(keyed_digest(view(changed)), before) << at;
  }
}

// The bytes of a file as data and holes, each fed as zeros or as data in
// blocks of several lengths, from an offset or from the start: one digest
// for the same bytes, another for other bytes, a moved byte included.
TEST(SparseKeyedDigest, SameBytesSameDigestWhateverTheLayout) {
  constexpr std::uint64_t C = SparseKeyedDigest::CHUNK_LEN;
  std::mt19937 rng(11);
  // Data here and there, zeros between: within a chunk, across chunk edges,
  // a whole chunk of zeros between data, and several chunks of them.
  std::string file(8 * C + 123, '\0');
  for (const std::uint64_t at : {std::uint64_t{10}, C - 3, 2 * C + 500, 2 * C + 9000, 6 * C + 1}) {
    for (std::uint64_t i = at; i < at + 700 && i < file.size(); ++i) file[i] = static_cast<char>(rng() | 1);
  }
  const auto digest = [&](const std::string& bytes, std::uint64_t from, std::size_t block, bool holes) {
    SparseKeyedDigest d(from);
    for (std::uint64_t at = from; at < bytes.size(); at += block) {
      const std::string piece = bytes.substr(at, block);
      if (holes && piece.find_first_not_of('\0') == std::string::npos) {
        d.zeros(piece.size());
      } else {
        d.bytes(view(piece));
      }
    }
    return d.finish();
  };
  const KeyedDigest want = digest(file, 0, file.size(), false);
  for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{10}}) {
    for (const std::size_t block : {1000, 4096, 65536, 100000}) {
      for (const bool holes : {false, true}) {
        SCOPED_TRACE(::testing::Message() << from << " " << block << " " << holes);
        EXPECT_EQ(digest(file, from, block, holes), want);
        // Trailing zeros cut off: the same bytes, zeros after them.
        EXPECT_EQ(digest(file.substr(0, 6 * C + 701), from, block, holes), want);
      }
    }
  }
  std::string moved = file;
  moved.insert(moved.begin() + 5, '\0');
  moved.pop_back();
  EXPECT_NE(digest(moved, 0, 4096, true), want);
  std::string changed = file;
  testing_support::crc_keeping_change().apply(changed, 2 * C + 9000);
  EXPECT_NE(digest(changed, 0, 4096, true), want);
  EXPECT_NE(digest(std::string(file.size(), '\0'), 0, 4096, true), want);
}

}  // namespace
}  // namespace common
