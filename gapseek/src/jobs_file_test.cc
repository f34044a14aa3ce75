/*
 * Checks the line reader and the field parser of a jobs file, the parser on lines that the reader
 * has split. Small texts go in; line numbers, fields and exact error messages are compared with
 * what comes out.
 */
#include "gapseek/src/jobs_file.h"

#include <gtest/gtest.h>

namespace gapseek {
namespace {

std::vector<JobLine> job_lines(std::string_view text) {
  // Each line is copied because the reader reuses its one JobLine; the copied fields are still
  // views, so the caller's text must outlive the result.
  std::vector<JobLine> lines;
  JobLines reader(text);
  while (const JobLine* line = reader.next()) lines.push_back(*line);
  return lines;
}

// Lines are numbered as a text editor numbers them, whatever is skipped;
// CR LF ends a line as LF does, and a last line needs no end.
TEST(JobLines, SkipsEmptyAndCommentLinesAndKeepsNumbers) {
  const auto lines = job_lines("# a listing\n\nmissing-end\tin\t10\tab\r\n\r\n#x\tno\nmissing-start\t\t5\t0");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, 3u);
  EXPECT_EQ(lines[0].fields, (std::vector<std::string_view>{"missing-end", "in", "10", "ab"}));
  EXPECT_EQ(lines[1].number, 6u);
  EXPECT_EQ(lines[1].fields, (std::vector<std::string_view>{"missing-start", "", "5", "0"}));
  EXPECT_TRUE(job_lines("").empty());
  EXPECT_TRUE(job_lines("\n\n#\n").empty());
}

TEST(ParseJobLine, TakesASingleRunsArgumentsInItsOrder) {
  struct Case {
    std::string line;
    std::string error;  // empty: parsed
  };
  // Where two fields are bad, as in "ten" with "zz", the expected message shows which is parsed
  // first. The NUL case gives its length, 22, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"missing-end\tin\t10\tab", ""},
      {"missing-start\t\t10\tab\tout\t" + std::string(32, '0'), ""},
      {"missing-end\tin\t10\tab\t\t" + std::string(40, 'f'), ""},
      {"missing-end\tin\t10", "not enough fields: 3 of 4 to 6"},
      {"missing-end\tin\t10\tab\tout\t" + std::string(32, '0') + "\textra", "too many fields: 7 of 4 to 6"},
      {"--jobs\tin\t10\tab", "unknown mode \"--jobs\""},
      {std::string("missing-end\tin\0x\t10\tab", 22), "field 2 holds a NUL byte"},
      {"missing-end\tin\tten\tzz", "bad target_size \"ten\""},
      {"missing-end\tin\t10\tzz", "bad target_crc \"zz\""},
      {"missing-end\tin\t10\tab\tout\t123", "bad target_md5 \"123\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto lines = job_lines(c.line);
    ASSERT_EQ(lines.size(), 1u);
    const auto got = parse_job_line(lines[0]);
    // Stops here on a mismatch, so error() is read only from a failed result.
    ASSERT_EQ(got.ok(), c.error.empty());
    if (!got.ok()) {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  const std::string line = "missing-start\t\t10\tab\t\t" + std::string(64, '1');
  const auto empty_input = parse_job_line(job_lines(line)[0]);
  ASSERT_TRUE(empty_input.ok());
  EXPECT_FALSE(empty_input->input_file);
  EXPECT_FALSE(empty_input->output_file);
  ASSERT_TRUE(empty_input->target_digest);
  EXPECT_EQ(empty_input->target_digest->algorithm(), digest::Algorithm::Sha256);
}

}  // namespace
}  // namespace gapseek
