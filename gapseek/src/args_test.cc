/*
 * These tests pin down which texts the command-line and environment parsers accept, what value
 * each gives, and the exact message of a refusal. Most run a table of cases in which an empty
 * optional stands for a refusal, so one loop checks both outcomes. Each loop names its current
 * case with SCOPED_TRACE, and asserts success or failure before it reads the value or the error.
 */
#include "gapseek/src/args.h"

#include <gtest/gtest.h>

#include <cctype>

#include "common/text.h"

namespace gapseek {
namespace {

// The count includes the program's path, so four to seven arguments are counts of 5 to 8. Running
// from 0 to 10 takes in both sides of each bound.
TEST(CheckArgCount, AcceptsFourToSevenArguments) {
  for (std::size_t n = 0; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const auto error = check_arg_count(n);
    if (n >= 5 && n <= 8) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, RunError::Usage);
      // Here n is 0 to 4 or 9 to 10, so a count that is not below 5 is above 8.
      EXPECT_EQ(error->message, n < 5 ? "not enough args" : "too many args");
    }
  }
}

// "missing-range" without its colon does not match the range prefix, so it is refused as an
// unknown mode and not as a bad range.
TEST(ParseMode, TakesExactKeywordsOnly) {
  EXPECT_EQ(parse_mode("missing-start")->mode, Mode::MissingStart);
  EXPECT_EQ(parse_mode("missing-end")->mode, Mode::MissingEnd);
  for (std::string_view bad :
       {"Missing-end", "missing_end", "missing", " missing-end", "", "missing-range"}) {
    const auto got = parse_mode(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, RunError::Usage);
  }
  EXPECT_EQ(parse_mode("Missing-end").error().message, "unknown mode \"Missing-end\"");
  // The message holds the four characters \xFF, not the raw byte: quoting escapes what is not
  // valid UTF-8.
  EXPECT_EQ(parse_mode("\xFF").error().message, "unknown mode \"\\xFF\"");
}

// A range in decimal or in hexadecimal after 0x, each number on its own, as
// ddrescue's mapfiles write them; anything else is refused whole, quoted.
TEST(ParseMode, ReadsARangesOffsetAndLength) {
  struct Case {
    std::string_view arg;
    std::optional<MissingRange> want;
  };
  // The radix is chosen for each number apart: in "0X10+16" both are 16, the first in hexadecimal,
  // the second in decimal. The split is at the first plus, so "1+2+3" leaves "2+3" as the length,
  // which is no number, and "1++1" leaves "+1", refused for its sign. "0x" alone is too short to
  // count as a prefix and fails as decimal. 18446744073709551616 is 2^64, one past the largest
  // offset.
  const Case cases[] = {
      {"missing-range:1048576+4096", MissingRange{1048576, 4096}},
      {"missing-range:0xE8C25C2000+0x00001000", MissingRange{0xE8C25C2000, 0x1000}},
      {"missing-range:0X10+16", MissingRange{16, 16}},
      {"missing-range:0+0", MissingRange{0, 0}},  // refused later, with the target's size
      {"missing-range:18446744073709551615+0xffffffffffffffff", MissingRange{UINT64_MAX, UINT64_MAX}},
      {"missing-range:18446744073709551616+1", std::nullopt},
      {"missing-range:1+", std::nullopt},
      {"missing-range:+1", std::nullopt},
      {"missing-range:1++1", std::nullopt},
      {"missing-range:1+2+3", std::nullopt},
      {"missing-range:0x+1", std::nullopt},
      {"missing-range:1-2", std::nullopt},
      {"missing-range: 1+2", std::nullopt},
      {"missing-range:1+2 ", std::nullopt},
      {"missing-range:", std::nullopt},
      {"missing-range:12", std::nullopt},
      {"missing-range:1e3+1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto got = parse_mode(c.arg);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->mode, Mode::MissingRange);
      EXPECT_EQ(got->range.offset, c.want->offset);
      EXPECT_EQ(got->range.len, c.want->len);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, RunError::Usage);
      // The whole argument is quoted, its "missing-range:" included, not just the number that
      // failed.
      EXPECT_EQ(got.error().message, "bad missing-range \"" + std::string(c.arg) + "\"");
    }
  }
}

// target_size is decimal in 64 bits, target_crc hexadecimal in 32; a bad
// one is a usage error that quotes it.
TEST(ParseTargetNumbers, DecimalSizeAndHexadecimalCrc) {
  enum Which { Size, Crc };
  struct Case {
    Which which;
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // A leading plus is taken here, though a range's numbers refuse it. The limit is on the value,
  // not on the digits: "0000000000ff" has twelve digits and is 255, while "100000000" has nine and
  // is 2^32, one past the largest CRC. "-0" is refused although its value would be zero.
  const Case cases[] = {
      {Size, "+123", 123},
      {Size, "0123", 123},
      {Size, "18446744073709551615", UINT64_MAX},
      {Size, "18446744073709551616", {}},
      {Size, "-1", {}},
      {Size, "", {}},
      {Size, "+", {}},
      {Size, " 1", {}},
      {Size, "1 ", {}},
      {Size, "1e3", {}},
      {Size, "1\xFF", {}},
      {Size, "ff", {}},
      {Crc, "ABCDEF", 0xABCDEF},
      {Crc, "abcdef", 0xABCDEF},
      {Crc, "+abcdef", 0xABCDEF},
      {Crc, "00000001", 1},
      {Crc, "1", 1},
      {Crc, "000000000", 0},
      {Crc, "0000000000ff", 0xFF},
      {Crc, "0xff", {}},
      {Crc, "100000000", {}},
      {Crc, "", {}},
      {Crc, "-0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Generic because the two parsers return results of different types. A failed ASSERT leaves
    // only this lambda, so the loop still goes on to the remaining cases.
    const auto check = [&](const auto& got, std::string_view name) {
      ASSERT_EQ(got.ok(), c.want.has_value());
      if (c.want) {
        EXPECT_EQ(*got, *c.want);
      } else {
        EXPECT_EQ(got.error().message, std::string(name) + " " + common::quoted(c.text));
      }
    };
    if (c.which == Size) {
      check(parse_target_size(c.text), "bad target_size");
    } else {
      check(parse_target_crc(c.text), "bad target_crc");
    }
  }
}

TEST(ParseTargetMd5, ReadsSixteenHexGroups) {
  const auto lower = parse_target_md5("900150983cd24fb0d6963f7d28e17f72");
  const auto upper = parse_target_md5("900150983CD24FB0D6963F7D28E17F72");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ((*lower)[0], 0x90);
  EXPECT_EQ((*lower)[15], 0x72);
  // "+a" is a group like "0a".
  EXPECT_EQ(*parse_target_md5("+a0150983cd24fb0d6963f7d28e17f72"),
            *parse_target_md5("0a0150983cd24fb0d6963f7d28e17f72"));
  // The case starting with \xC3\xA9 is 32 bytes long, so it passes the length check and is refused
  // for its non-ASCII bytes. Its literal is split because a hexadecimal escape would otherwise
  // swallow the digits after it.
  for (std::string_view bad : {"900150983cd24fb0d6963f7d28e17f7", "900150983cd24fb0d6963f7d28e17f722",
                               "-a0150983cd24fb0d6963f7d28e17f72", "g00150983cd24fb0d6963f7d28e17f72",
                               "\xC3\xA9"
                               "0150983cd24fb0d6963f7d28e17f72",
                               ""}) {
    SCOPED_TRACE(bad);
    const auto got = parse_target_md5(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "bad target_md5 " + common::quoted(bad));
  }
}

// The digest's length says its algorithm: 32 digits MD5, 40 SHA-1, 64
// SHA-256, each read as MD5's always was (either case, a group "+a" like
// "0a"). Any other length, or a digit that is not one at any of them, is
// the one target_md5 error.
TEST(ParseTargetMd5, LengthChoosesTheAlgorithm) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72",
                    sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d",
                    sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto upper = [](std::string s) {
    // The cast matters: toupper is undefined for a negative char other than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Overwrites characters without changing the length, so a spoiled digest still selects its
  // algorithm and has to be refused for its digits. The string is taken by value, which leaves the
  // shared ones intact.
  const auto with = [](std::string s, std::size_t at, std::string_view put) {
    return s.replace(at, put.size(), put);
  };
  struct Case {
    std::string text;
    std::optional<digest::Algorithm> algorithm;
    // Always in lower case, so the upper-case inputs also show that hex() does not keep the case
    // it was given.
    std::string hex;  // accepted: the digest's hex form
  };
  // Each valid length is tried one character short and one long. In the "+d" case the last pair of
  // the SHA-1, "9d", becomes "+d" and reads as the byte 0x0d.
  const Case cases[] = {
      {md5, digest::Algorithm::Md5, md5},
      {sha1, digest::Algorithm::Sha1, sha1},
      {upper(sha1), digest::Algorithm::Sha1, sha1},
      {sha256, digest::Algorithm::Sha256, sha256},
      {upper(sha256), digest::Algorithm::Sha256, sha256},
      {with(sha1, 38, "+d"), digest::Algorithm::Sha1, with(sha1, 38, "0d")},
      {with(sha256, 0, "+b"), digest::Algorithm::Sha256, with(sha256, 0, "0b")},
      {"", {}, ""},
      {md5.substr(1), {}, ""},
      {md5 + "0", {}, ""},
      {sha1.substr(1), {}, ""},
      {sha1 + "0", {}, ""},
      {sha256.substr(1), {}, ""},
      {sha256 + "0", {}, ""},
      {sha256 + sha256, {}, ""},
      {with(md5, 31, "g"), {}, ""},
      {with(sha1, 0, "x"), {}, ""},
      {with(sha1, 20, "-1"), {}, ""},
      {with(sha256, 63, "G"), {}, ""},
      {with(sha256, 10, " "), {}, ""},
      {with(sha256, 40, "\xC3\xA9"), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_target_md5(c.text);
    ASSERT_EQ(got.ok(), c.algorithm.has_value());
    if (c.algorithm) {
      EXPECT_EQ(got->algorithm(), *c.algorithm);
      EXPECT_EQ(got->hex(), c.hex);
    } else {
      EXPECT_EQ(got.error().kind, RunError::Usage);
      EXPECT_EQ(got.error().message, "bad target_md5 " + common::quoted(c.text));
    }
  }
}

// Any positive whole number is a thread count, however many digits it
// takes; past MAX_THREADS it is capped.
TEST(ThreadCount, TakesAnyPositiveWholeNumberCapped) {
  struct Case {
    const char* text;
    unsigned threads;
  };
  // 1024 and 1025 lie on either side of the cap. 4294967296 is 2^32, which would become 0 if cut
  // to 32 bits, and the 38 nines do not fit in 64 bits either; both must give the cap, not an
  // error.
  const Case cases[] = {{"1", 1},
                        {"+3", 3},
                        {"0004", 4},
                        {"1024", MAX_THREADS},
                        {"1025", MAX_THREADS},
                        {"4294967296", MAX_THREADS},
                        {"99999999999999999999999999999999999999", MAX_THREADS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = thread_count(c.text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.threads);
  }
  // A null value means the variable is unset. The count then depends on the processors this
  // process may use, so only the lower bound can be checked.
  EXPECT_GE(*thread_count(nullptr), 1u);
}

}  // namespace
}  // namespace gapseek
