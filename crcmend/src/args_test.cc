/*
 * Checks the parser by comparing the fields, or the exact refusal text, that an argument list
 * gives, so rewording a message in args.cc breaks these tests. Accepted lines have tests of their
 * own, and refused ones share a table of arguments and messages. The last test covers the choice
 * of kernel, where the right answer depends on the processor running it.
 */
#include "crcmend/src/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace crcmend {
namespace {

// The vector of views lives only for the call; the result can outlive it because CommandLine keeps
// its own strings.
CommandLine parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(ParseCommandLine, TakesOptionsAnywhereBeforeDoubleDash) {
  // The 3 is consumed with its option, so the positionals are f, 10, ab and out, and ab is read as
  // hexadecimal.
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

// Ranges in either base, merged where they overlap or touch, up to 4 bytes.
TEST(ParseCommandLine, BadRangesMergedInEitherBase) {
  // 0x10+0x2 covers bytes 16 and 17, so 17+1 adds nothing to it; 3+1 is given last but sorted
  // first. The total is 3 bytes.
  const CommandLine got = parse({"--bad", "0x10+0x2", "--bad=17+1", "--bad", "3+1", "f", "20", "0"});
  ASSERT_EQ(got.kind, CommandLine::Run) << got.message;
  EXPECT_EQ(got.bad, (std::vector<ByteRange>{{3, 1}, {16, 2}}));
  // Both ranges end at 20, exactly TARGET_SIZE, which is still within bounds.
  EXPECT_EQ(parse({"--bad", "16+4", "--bad", "18+2", "f", "20", "0"}).bad, (std::vector<ByteRange>{{16, 4}}));
}

// The dumps run up to the first decimal number from the third argument on.
TEST(ParseCommandLine, DumpsEndAtTargetSize) {
  const CommandLine got = parse({"--dumps", "a", "b", "c.bin", "100", "ff", "out"});
  ASSERT_EQ(got.kind, CommandLine::Run) << got.message;
  EXPECT_EQ(got.dumps, (std::vector<std::string>{"a", "b", "c.bin"}));
  EXPECT_EQ(got.target_size, 100u);
  EXPECT_EQ(got.target_crc, 0xFFu);
  EXPECT_EQ(got.outfile, "out");
  // All four are decimal numbers, but the search for TARGET_SIZE starts at the third, so 1 and 2
  // are dumps.
  const CommandLine two = parse({"--dumps", "1", "2", "3", "4"});
  ASSERT_EQ(two.kind, CommandLine::Run) << two.message;
  EXPECT_EQ(two.dumps, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(two.target_size, 3u);
}

// An empty OUTFILE before a digest stands for none; alone it is a path
// (which then cannot be opened).
TEST(ParseCommandLine, EmptyOutfileBeforeADigestIsNone) {
  // 32 hexadecimal digits, the length of an MD5 digest.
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
  // Several rows sit on a boundary. 100000000 in hexadecimal is 2^32, one more than a CRC can be.
  // 8+3 ends at 11, past 10. 0+3 and 4+2 leave byte 3 between them, so they stay apart and count 3
  // + 2 = 5. In --dumps a 10 2, the 10 stands second and so is a dump, the 2 becomes TARGET_SIZE,
  // and no TARGET_CRC is left.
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
      {{"--bad", "5", "f", "10", "2"}, "--bad takes OFFSET+LENGTH (decimal, or hexadecimal after 0x; LENGTH from 1), not \"5\""},
      {{"--bad=5+0", "f", "10", "2"}, "--bad takes OFFSET+LENGTH (decimal, or hexadecimal after 0x; LENGTH from 1), not \"5+0\""},
      {{"--bad=0x+1", "f", "10", "2"}, "--bad takes OFFSET+LENGTH (decimal, or hexadecimal after 0x; LENGTH from 1), not \"0x+1\""},
      {{"--bad", "8+3", "f", "10", "2"}, "--bad 8+3 reaches past TARGET_SIZE 10"},
      {{"--bad", "0+3", "--bad", "4+2", "f", "10", "2"}, "--bad covers 5 bytes in all, more than 4 (32 bits)"},
      {{"--dumps", "--bad", "0+1", "a", "b", "10", "2"}, "--bad is not taken with --dumps"},
      {{"--dumps", "--max-flips", "1", "a", "b", "10", "2"}, "--max-flips is not taken with --dumps"},
      {{"--dumps", "a", "10", "2"}, "expected FILE1 FILE2 [FILE3 ...] TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]"},
      {{"--dumps", "a", "b", "c", "10"}, "expected FILE1 FILE2 [FILE3 ...] TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine got = parse(c.args);
    EXPECT_EQ(got.kind, CommandLine::Usage);
    EXPECT_EQ(got.message, c.message);
  }
  // Arguments are read from left to right and the first that ends the parsing decides: here the
  // unknown option before -h, below -V before the unknown option.
  EXPECT_EQ(parse({"--bogus", "-h"}).kind, CommandLine::Usage);
  EXPECT_EQ(parse({"-V", "--bogus"}).kind, CommandLine::Version);
}

TEST(SlideKernel, UnsetIsTheFastestAndANameMustBeRunnable) {
  EXPECT_EQ(*slide_kernel(nullptr), crc32::fastest_kernel());
  EXPECT_EQ(*slide_kernel("portable"), crc32::Kernel::Portable);
  EXPECT_EQ(*slide_kernel("serial"), crc32::Kernel::Serial);
  EXPECT_EQ(slide_kernel("fast").error(),
            "REPAIR_SLIDE_KERNEL must be serial, portable, avx512 or gfni, not \"fast\"");
  // The refusal can be seen only on a processor that lacks the kernel, so support is asked first;
  // serial and portable above are expected to run everywhere.
  if (!crc32::kernel_supported(crc32::Kernel::Avx512)) {
    EXPECT_EQ(slide_kernel("avx512").error(), "REPAIR_SLIDE_KERNEL asks for \"avx512\", which this processor cannot run");
  }
  if (crc32::kernel_supported(crc32::Kernel::Gfni)) {
    EXPECT_EQ(*slide_kernel("gfni"), crc32::Kernel::Gfni);
  } else {
    EXPECT_EQ(slide_kernel("gfni").error(), "REPAIR_SLIDE_KERNEL asks for \"gfni\", which this processor cannot run");
  }
}

}  // namespace
}  // namespace crcmend
