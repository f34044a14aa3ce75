#include "args.h"

#include <gtest/gtest.h>

#include "text.h"

namespace gapseek {
namespace {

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
  EXPECT_EQ(parse_mode("\xFF").error().message, "unknown mode \"\\xFF\"");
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
  for (std::string_view bad : {"900150983cd24fb0d6963f7d28e17f7", "900150983cd24fb0d6963f7d28e17f722",
                               "-a0150983cd24fb0d6963f7d28e17f72", "g00150983cd24fb0d6963f7d28e17f72",
                               "\xC3\xA9" "0150983cd24fb0d6963f7d28e17f72", ""}) {
    SCOPED_TRACE(bad);
    const auto got = parse_target_md5(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "bad target_md5 " + common::quoted(bad));
  }
}

// Any positive whole number is a thread count, however many digits it
// takes; past MAX_THREADS it is capped.
TEST(ThreadCount, TakesAnyPositiveWholeNumberCapped) {
  struct Case {
    const char* text;
    unsigned threads;
  };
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
  EXPECT_GE(*thread_count(nullptr), 1u);
}

}  // namespace
}  // namespace gapseek
