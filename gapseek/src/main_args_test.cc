/*
 * Checks the parsers that turn gapseek's command line into typed values, each called on its own
 * with accepted and refused text. A refusal comes back as a RunError, in a Result or, for the
 * count, in an optional. Messages are compared word for word, so rewording an error means changing
 * these tests too. In the tables nullopt stands for a refusal.
 */
#include <gtest/gtest.h>

#include "main.h"
#include "text.h"

namespace gapseek {
namespace {

// The count includes the program's path, so four to seven arguments are counts 5 to 8; 4 is too
// few and 9 too many.
TEST(CheckArgCount, AcceptsFourToSevenArguments) {
  for (std::size_t n = 0; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const auto error = check_arg_count(n);
    if (n >= 5 && n <= 8) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, RunError::Usage);
      EXPECT_EQ(error->message, n < 5 ? "not enough args" : "too many args");
    }
  }
}

TEST(ParseMode, TakesExactKeywordsOnly) {
  EXPECT_EQ(*parse_mode("missing-start"), Mode::MissingStart);
  EXPECT_EQ(*parse_mode("missing-end"), Mode::MissingEnd);
  for (std::string_view bad : {"Missing-end", "missing_end", "missing", " missing-end", ""}) {
    const auto got = parse_mode(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, RunError::Usage);
  }
  EXPECT_EQ(parse_mode("Missing-end").error().message, "unknown mode \"Missing-end\"");
  // A byte that is no printable character appears in the message as an escape.
  EXPECT_EQ(parse_mode("\xFF").error().message, "unknown mode \"\\xFF\"");
}

TEST(ParseTargetSize, AcceptsDecimalIn64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // One leading plus and leading zeros are taken; spaces, a minus and an exponent are not.
  // 18446744073709551615 is 2^64 - 1, and one more must be refused rather than wrap to 0.
  const Case cases[] = {{"+123", 123},
                        {"0123", 123},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"-1", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {" 1", std::nullopt},
                        {"1 ", std::nullopt},
                        {"1e3", std::nullopt},
                        {"1\xFF", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_target_size(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, "bad target_size " + common::quoted(c.text));
    }
  }
}

TEST(ParseTargetCrc, AcceptsHexInRangeOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> want;
  };
  // The value is bounded, not the number of digits: twelve digits pass as 0xFF, while 100000000 is
  // 2^32 and fails. A minus is refused even before zero, and so is a 0x prefix.
  const Case cases[] = {{"ABCDEF", 0xABCDEF},     {"abcdef", 0xABCDEF},     {"+abcdef", 0xABCDEF},
                        {"00000001", 1},          {"1", 1},                 {"000000000", 0},
                        {"0000000000ff", 0xFF},   {"0xff", std::nullopt},   {"100000000", std::nullopt},
                        {"", std::nullopt},       {"-0", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_target_crc(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, "bad target_crc " + common::quoted(c.text));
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
  // The case with two non-ASCII bytes still has 32 bytes in all, so its length alone does not
  // refuse it. Its literal is split because the hexadecimal escape would otherwise swallow the
  // digits that follow.
  for (std::string_view bad : {"900150983cd24fb0d6963f7d28e17f7", "900150983cd24fb0d6963f7d28e17f722",
                               "-a0150983cd24fb0d6963f7d28e17f72", "g00150983cd24fb0d6963f7d28e17f72",
                               "\xC3\xA9" "0150983cd24fb0d6963f7d28e17f72", ""}) {
    SCOPED_TRACE(bad);
    const auto got = parse_target_md5(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "bad target_md5 " + common::quoted(bad));
  }
}

}  // namespace
}  // namespace gapseek
