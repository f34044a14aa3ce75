#include "digest/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/testing/bytes.h"

namespace digest {
namespace {

using testing_support::bytes_of;

// The message fed in pieces of `piece` bytes (the last may be shorter).
std::string hex_of(Algorithm algorithm, std::string_view message, std::size_t piece = SIZE_MAX) {
  Hasher ctx(algorithm);
  for (std::size_t i = 0; i < message.size(); i += piece) ctx.update(bytes_of(message.substr(i, piece)));
  const Digest digest = std::move(ctx).finish();
  EXPECT_EQ(digest.algorithm(), algorithm);
  return digest.hex();
}

// FIPS 180's examples for SHA-1 and SHA-256 (one block, two blocks) and
// RFC 1321's for MD5, with the empty message; each whole and in pieces that
// fall inside, on and across block edges.
TEST(Hasher, KnownAnswersWholeAndInPieces) {
  const std::string_view two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    Algorithm algorithm;
    std::string_view name, message, digest;
  };
  const Case cases[] = {
      {Algorithm::Md5, "md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Algorithm::Md5, "md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Algorithm::Sha1, "sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Algorithm::Sha1, "sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::Sha1, "sha1", two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Algorithm::Sha256, "sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Algorithm::Sha256, "sha256", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::Sha256, "sha256", two_blocks,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " \"" + std::string(c.message) + "\"");
    EXPECT_EQ(algorithm_name(c.algorithm), c.name);
    EXPECT_EQ(2 * digest_len(c.algorithm), c.digest.size());
    EXPECT_EQ(hex_of(c.algorithm, c.message), c.digest);
    for (const std::size_t piece : {1, 3, 55, 64}) EXPECT_EQ(hex_of(c.algorithm, c.message, piece), c.digest);
    // An empty span may point nowhere (an empty input, as a jobs run holds
    // it): feeding it after a partial block changes nothing.
    Hasher h(c.algorithm);
    h.update({reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size()});
    h.update({});
    EXPECT_EQ(std::move(h).finish().hex(), c.digest);
  }
}

// A copy, made or assigned over another state, continues from where the
// original was, and what either is fed later leaves the other alone: the
// scan hashes the input once and continues a copy for each candidate.
TEST(Hasher, CopyContinuesIndependently) {
  struct Case {
    Algorithm algorithm;
    std::string_view a, abc;  // the digests of "a" and of "abc"
  };
  const Case cases[] = {
      {Algorithm::Md5, "0cc175b9c0f1b6a831c399e269772661", "900150983cd24fb0d6963f7d28e17f72"},
      {Algorithm::Sha1, "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::Sha256, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(algorithm_name(c.algorithm));
    Hasher original(c.algorithm);
    original.update(bytes_of("a"));
    Hasher made = original;
    Hasher assigned(c.algorithm);
    assigned.update(bytes_of("something else entirely"));
    assigned = original;

    original.update(bytes_of("bc"));
    EXPECT_EQ(std::move(original).finish().hex(), c.abc);
    EXPECT_EQ(std::move(made).finish().hex(), c.a);
    assigned.update(bytes_of("b"));
    assigned.update(bytes_of("c"));
    EXPECT_EQ(std::move(assigned).finish().hex(), c.abc);
  }
}

// Digests of different algorithms never compare equal, even where the
// shorter one's bytes begin the longer one's; an MD5 digest of ours is a
// Digest as it stands.
TEST(Digest, EqualOnlyInAlgorithmAndBytes) {
  md5::Md5Digest md5{};
  md5[0] = 0xAB;
  const Digest from_md5 = md5;
  EXPECT_EQ(from_md5.algorithm(), Algorithm::Md5);
  EXPECT_EQ(from_md5.hex(), "ab000000000000000000000000000000");
  std::uint8_t longer[20] = {0xAB};
  EXPECT_NE(from_md5, Digest(Algorithm::Sha1, longer));
  EXPECT_EQ(from_md5, Digest(Algorithm::Md5, std::span(longer).first(16)));
}

// Each length gives its algorithm, and the digits their bytes first byte
// first, in either case; anything but exactly that many hexadecimal digits
// is no digest.
TEST(ParseHex, AcceptsOnlyWholeDigestsInHex) {
  const std::string md5 = "0123456789abcdefABCDEF0123456789";
  const std::string sha1 = "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string text;
    std::optional<Algorithm> algorithm;
    std::string_view hex;  // the digest's lower-case form
  };
  const Case cases[] = {
      {md5, Algorithm::Md5, "0123456789abcdefabcdef0123456789"},
      {sha1, Algorithm::Sha1, sha1},
      {sha256, Algorithm::Sha256, sha256},
      {"", std::nullopt, ""},
      {md5.substr(1), std::nullopt, ""},
      {md5 + "0", std::nullopt, ""},
      {sha1 + "00", std::nullopt, ""},
      {sha256 + "0", std::nullopt, ""},
      {"g" + md5.substr(1), std::nullopt, ""},
      {md5.substr(0, 31) + "G", std::nullopt, ""},
      {"+a" + md5.substr(2), std::nullopt, ""},            // a sign inside a byte
      {"0x" + md5.substr(2), std::nullopt, ""},            // a prefix
      {" " + md5.substr(1), std::nullopt, ""},             // a blank
      {md5.substr(0, 30) + "\xC3\xA9", std::nullopt, ""},  // not ASCII, 32 bytes
      {std::string(16, '\0') + md5.substr(16), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Digest> got = parse_hex(c.text);
    ASSERT_EQ(got.has_value(), c.algorithm.has_value());
    if (!got) continue;
    EXPECT_EQ(got->algorithm(), *c.algorithm);
    EXPECT_EQ(got->hex(), c.hex);
  }
}

// The part of a line after what it reports on: the digest, and the target
// it differs from; a target of another algorithm always differs.
TEST(Verdict, NamesTheAlgorithmAndATargetThatDiffers) {
  const Digest md5 = *parse_hex("900150983cd24fb0d6963f7d28e17f72");
  const Digest other_md5 = *parse_hex("0cc175b9c0f1b6a831c399e269772661");
  const Digest sha256 = *parse_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(verdict(md5, std::nullopt), ", md5 900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(verdict(md5, md5), ", md5 900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(verdict(md5, other_md5),
            ", md5 900150983cd24fb0d6963f7d28e17f72 != 0cc175b9c0f1b6a831c399e269772661, skipping");
  EXPECT_EQ(verdict(sha256, sha256),
            ", sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(verdict(sha256, md5),
            ", sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad != "
            "900150983cd24fb0d6963f7d28e17f72, skipping");
}

}  // namespace
}  // namespace digest
