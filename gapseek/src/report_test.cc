/*
 * Compares the setup error layouts and the Need line with their exact text, newlines included, so
 * a change of wording or spacing in either fails here.
 */
#include "gapseek/src/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace gapseek {
namespace {

// Goes through the two-argument overload, so a usage error ends with USAGE_TEXT.
std::string reported(const RunError& error) {
  std::ostringstream err;
  report_error(error, err);
  return err.str();
}

TEST(ReportError, WritesEachKindInItsLayout) {
  EXPECT_EQ(
      reported({RunError::Usage, "not enough args", {}}),
      "\nError: not enough args\n\nUsage:\n  gapseek missing-start|missing-end|missing-range:OFFSET+LENGTH\n"
      "        <input_file>\n        <target_size> <target_crc>\n"
      "        [<source_file> [<output_file> [<target_md5>]]]\n");
  EXPECT_EQ(reported({RunError::Plain, "input file should be smaller than target size, 5 >= 5", {}}),
            "Error: input file should be smaller than target size, 5 >= 5\n");
  // Only this kind has its third field dereferenced, so it must be filled here; the other two
  // leave it empty.
  EXPECT_EQ(reported({RunError::Io, "error opening input file \"x\"", common::os_error(ENOENT)}),
            "\nerror opening input file \"x\": Os { code: 2, kind: NotFound, message: \"No such "
            "file or directory\" }\n\n");
}

TEST(NeedLine, PadsTheCrcAndAddsTheDigestLine) {
  // Three hex digits, abc, are padded with zeros to eight.
  EXPECT_EQ(need_line(100, std::nullopt, crc32::Crc{0xABC}, std::nullopt),
            "Need 100 bytes with crc 00000abc\n");
  EXPECT_EQ(need_line(4096, 1048576, crc32::Crc{0x1c291ca3}, std::nullopt),
            "Need 4096 bytes at 1048576 with crc 1c291ca3\n");
  md5::Md5Digest digest{};
  digest[0] = 0xAB;
  digest[15] = 0x01;
  // The digest branch adds its own newline before the final one, hence two at the end.
  EXPECT_EQ(need_line(UINT64_MAX, std::nullopt, crc32::Crc{0xFFFFFFFF}, digest),
            "Need 18446744073709551615 bytes with crc ffffffff and md5 "
            "ab000000000000000000000000000001\n\n");
}

}  // namespace
}  // namespace gapseek
