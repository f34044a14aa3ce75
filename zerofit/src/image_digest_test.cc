#include "zerofit/src/image_digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/read_file.h"
#include "common/testing/run_program.h"
#include "zerofit/tests/images.h"

namespace zerofit {
namespace {

// The oracle: the bytes made whole and hashed in one piece.
digest::Digest whole(digest::Algorithm algorithm, std::span<const std::uint8_t> bytes) {
  digest::Hasher hasher(algorithm);
  hasher.update(bytes);
  return std::move(hasher).finish();
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() | 1);
  return bytes;
}

// Zero runs around the edges of the block they are hashed from, bytes in
// memory, bytes produced, and a file's data and holes read back: each
// hashes as the bytes they stand for, and the count of bytes hashed ends at
// their length.
TEST(HashPieces, HashTheBytesThePiecesStandFor) {
  testing_support::TempDir dir;
  const std::string path = (dir / "sparse").string();
  const std::vector<std::uint8_t> data = random_bytes(5000, 1);
  const std::string_view data_text(reinterpret_cast<const char*>(data.data()), data.size());
  // Data, a hole of 8 KiB, data, a hole to the end.
  testing_support::write_sparse(path, 40000, {{100, data_text}, {16384, data_text}});
  auto file = common::open_for_reading(path);
  ASSERT_TRUE(file.ok());
  std::vector<std::uint8_t> file_bytes(40000, 0);
  std::copy(data.begin(), data.end(), file_bytes.begin() + 100);
  std::copy(data.begin(), data.end(), file_bytes.begin() + 16384);

  for (const digest::Algorithm algorithm : digest::ALGORITHMS) {
    SCOPED_TRACE(digest::algorithm_name(algorithm));
    for (const std::uint64_t zeros : {0u, 1u, 65535u, 65536u, 65537u, 3 * 65536u + 5}) {
      SCOPED_TRACE(zeros);
      std::vector<std::uint8_t> expected(zeros, 0);
      expected.insert(expected.end(), data.begin(), data.end());
      expected.insert(expected.end(), data.begin(), data.begin() + 300);               // produced
      expected.insert(expected.end(), file_bytes.begin() + 50, file_bytes.end() - 1);  // copied
      expected.insert(expected.end(), zeros, 0);

      std::uint64_t checked = 0;
      const common::FilePiece pieces[] = {
          common::ZeroRun{zeros},
          std::span<const std::uint8_t>(data),
          common::ProducedRun{
              300,
              [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<common::IoError> {
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
                return std::nullopt;
              }},
          common::CopiedRange{
              &*file, 50, 40000 - 51,
              [&](std::span<const std::uint8_t> bytes, std::uint64_t n) -> std::optional<common::IoError> {
                checked += bytes.size() + n;
                return std::nullopt;
              }},
          common::ZeroRun{zeros},
      };
      digest::Hasher hasher(algorithm);
      std::vector<std::uint8_t> block;
      std::uint64_t hashed = 0;
      const auto error = hash_pieces(hasher, pieces, block, [&](std::uint64_t n) {
        EXPECT_GE(n, hashed);
        hashed = n;
      });
      ASSERT_FALSE(error);
      EXPECT_EQ(std::move(hasher).finish(), whole(algorithm, expected));
      EXPECT_EQ(hashed, expected.size());
      EXPECT_EQ(checked, 40000u - 51);  // every byte of the range, holes too, went past its check
    }
  }
}

// What a copied range's check refuses, data or a hole, ends the hashing
// with its error.
TEST(HashPieces, ARangeItsCheckRefusesIsTheError) {
  testing_support::TempDir dir;
  const std::string path = (dir / "sparse").string();
  testing_support::write_sparse(path, 3 * 4096, {{2 * 4096, "data"}});
  auto file = common::open_for_reading(path);
  ASSERT_TRUE(file.ok());
  for (const bool refuse_data : {true, false}) {
    SCOPED_TRACE(refuse_data ? "data" : "hole");
    const common::CopiedRange range{
        &*file, 0, 3 * 4096,
        [&](std::span<const std::uint8_t> data, std::uint64_t) -> std::optional<common::IoError> {
          if (data.empty() == refuse_data) return std::nullopt;
          return common::IoError{common::IoError::Form::Fixed, 0, "InvalidData", "refused"};
        }};
    digest::Hasher hasher(digest::Algorithm::Md5);
    std::vector<std::uint8_t> block;
    const common::FilePiece pieces[] = {range};
    const auto error = hash_pieces(hasher, pieces, block);
    ASSERT_TRUE(error);
    EXPECT_EQ(common::record_form(*error), "Error { kind: InvalidData, message: \"refused\" }");
  }
}

// Images asked for with falling lead_pad, as the sweep does, from a state
// kept after the zeros they share: each digest is its image's, the first
// costs the whole image and the others the part beyond the shared zeros.
TEST(ImageDigests, SharedZerosGiveEachImageItsOwnDigest) {
  const std::vector<std::uint8_t> core = random_bytes(1000, 2);
  const std::uint64_t size = 300000, shared_lead = 70000;
  for (const digest::Algorithm algorithm : digest::ALGORITHMS) {
    SCOPED_TRACE(digest::algorithm_name(algorithm));
    ImageDigests digests(algorithm, size, core.size(), shared_lead);
    std::uint64_t cost = size;
    for (const std::uint64_t lead :
         {size - core.size(), std::uint64_t{200000}, std::uint64_t{135536}, shared_lead + 1, shared_lead}) {
      SCOPED_TRACE(lead);
      EXPECT_EQ(digests.next_cost(), cost);
      std::uint64_t hashed = 0;
      const auto got =
          digests.of(lead, std::span<const std::uint8_t>(core), [&](std::uint64_t n) { hashed = n; });
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, whole(algorithm, image(lead, core, size)));
      EXPECT_EQ(hashed, cost);
      cost = size - shared_lead;
    }
  }
}

}  // namespace
}  // namespace zerofit
