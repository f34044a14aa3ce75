#include "crcmend/src/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace crcmend {
namespace {

CommandLine parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(ParseCommandLine, TakesOptionsAnywhereBeforeDoubleDash) {
  const CommandLine got = parse({"f", "--max-flips", "3", "10", "--max-candidates=7", "ab", "out"});
  ASSERT_EQ(got.kind, CommandLine::Run) << got.message;
  EXPECT_EQ(got.file, "f");
  EXPECT_EQ(got.target_size, 10u);
  EXPECT_EQ(got.target_crc, 0xABu);
  EXPECT_EQ(got.outfile, "out");
  EXPECT_EQ(got.max_flips, 3u);
  EXPECT_EQ(got.max_candidates, 7u);
  EXPECT_FALSE(got.target_digest);

  const CommandLine dashed = parse({"--", "-f", "0", "0"});
  ASSERT_EQ(dashed.kind, CommandLine::Run);
  EXPECT_EQ(dashed.file, "-f");
  EXPECT_FALSE(dashed.outfile);
}

// An empty OUTFILE before a digest stands for none; alone it is a path
// (which then cannot be opened).
TEST(ParseCommandLine, EmptyOutfileBeforeADigestIsNone) {
  const std::string md5(32, 'a');
  const CommandLine with = parse({"f", "1", "2", "", md5});
  ASSERT_EQ(with.kind, CommandLine::Run);
  EXPECT_FALSE(with.outfile);
  ASSERT_TRUE(with.target_digest);
  EXPECT_EQ(with.target_digest->algorithm(), digest::Algorithm::Md5);
  EXPECT_EQ(parse({"f", "1", "2", ""}).outfile, "");
}

TEST(ParseCommandLine, RefusesWhatItCannotRead) {
  struct Case {
    std::vector<std::string_view> args;
    const char* message;
  };
  const Case cases[] = {
      {{"f", "1"}, "expected FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]"},
      {{"f", "1", "2", "o", "abc", "x"}, "expected FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]"},
      {{"f", "1x", "2"}, "bad TARGET_SIZE \"1x\""},
      {{"f", "-1", "2"}, "unknown option \"-1\""},
      {{"f", "1", "0x2"}, "bad TARGET_CRC \"0x2\""},
      {{"f", "1", "100000000"}, "bad TARGET_CRC \"100000000\""},
      {{"f", "1", "2", "o", "abc"}, "bad TARGET_DIGEST \"abc\""},
      {{"--max-flips", "4", "f", "1", "2"}, "--max-flips takes 1, 2 or 3, not \"4\""},
      {{"--max-flips=0", "f", "1", "2"}, "--max-flips takes 1, 2 or 3, not \"0\""},
      {{"f", "1", "2", "--max-candidates"}, "--max-candidates takes a whole number from 1 up, not \"\""},
      {{"--bogus", "f", "1", "2"}, "unknown option \"--bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine got = parse(c.args);
    EXPECT_EQ(got.kind, CommandLine::Usage);
    EXPECT_EQ(got.message, c.message);
  }
  EXPECT_EQ(parse({"--bogus", "-h"}).kind, CommandLine::Usage);
  EXPECT_EQ(parse({"-V", "--bogus"}).kind, CommandLine::Version);
}

}  // namespace
}  // namespace crcmend
