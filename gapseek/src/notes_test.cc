#include "gapseek/src/notes.h"

#include <gtest/gtest.h>

namespace gapseek {
namespace {

TEST(Notes, OutcomeSaysWhatMatchedAndWhereItWent) {
  struct Case {
    CandidateCounts counts;
    bool digest;
    std::optional<std::string> output;
    std::string note;
  };
  const std::string reasons =
      " The missing part may not be in this source, or not in one piece there (a file "
      "fragmented, compressed or encrypted inside an image), or the input may lack its "
      "other end: try missing-start.\n";
  const Case cases[] = {
      {{0, 0, 0}, true, "\"out\"", "Note: no window of the source has the needed CRC-32." + reasons},
      {{2, 0, 0},
       true,
       "\"out\"",
       "Note: 2 windows have the needed CRC-32, but none has the target digest: chance matches, not the "
       "missing "
       "part." +
           reasons},
      {{3, 1, 1},
       true,
       "\"out\"",
       "Note: 3 windows have the needed CRC-32, 1 of them the target digest; \"out\" holds the last of "
       "those.\n"},
      {{1, 1, 1}, false, "\"out\"", "Note: 1 window has the needed CRC-32; \"out\" holds the last one.\n"},
      {{2, 2, 0},
       false,
       std::nullopt,
       "Note: 2 windows have the needed CRC-32; name an output_file to write them. A target_md5 (MD5, SHA-1 "
       "or "
       "SHA-256) tells them apart.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(outcome_note(c.counts, Mode::MissingEnd, c.digest, c.output), c.note);
  }
}

// A hole of known position: the zeros note says what the repaired file
// would be, of each shape of input, and the outcome note's reasons do not
// send the user to the other end.
TEST(Notes, ARangeSaysWhereItsZerosGo) {
  const std::string zeros =
      "Note: the missing bytes have the CRC-32 of 16 zero bytes, so they may be all zeros, "
      "and every run of at least 16 zero bytes in the source will match.";
  EXPECT_EQ(zeros_note(Mode::MissingRange, 16, 100, {32, 48}),
            zeros + " If they are zeros, the repaired file is the input with its 16 bytes at 32 zeroed.\n");
  EXPECT_EQ(zeros_note(Mode::MissingRange, 16, 100, {32, 32}),
            zeros + " If they are zeros, the repaired file is the input with 16 zero bytes put in at 32.\n");
  EXPECT_EQ(
      outcome_note({0, 0, 0}, Mode::MissingRange, false, std::nullopt),
      "Note: no window of the source has the needed CRC-32. The missing part may not be in this source, or "
      "not in one piece there (a file fragmented, compressed or encrypted inside an image), or the range "
      "may not be where the bytes were lost.\n");
}

// The outcome note gains a sentence on the stretches of the source that
// could not be read, where there were any, before its line ends.
TEST(Notes, OutcomeCountsTheStretchesSkipped) {
  const std::string note = "Note: 1 window has the needed CRC-32; \"out\" holds the last one.";
  struct Case {
    std::uint64_t stretches;
    std::string want;
  };
  const Case cases[] = {
      {0, note + "\n"},
      {1,
       note + " 1 stretch of the source could not be read and was skipped: no window over it was tested.\n"},
      {3, note + " 3 stretches of the source could not be read and were skipped: no window over them was "
                 "tested.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stretches);
    EXPECT_EQ(with_skipped_note(note + "\n", c.stretches), c.want);
  }
}

}  // namespace
}  // namespace gapseek
