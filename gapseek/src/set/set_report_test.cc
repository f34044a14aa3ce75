/*
 * Checks the report's wording, counts and JSON on entries built by hand, with no files and no
 * scan. The first test puts each outcome through verdict_text in both modes, then gathers the same
 * outcomes into one list for report_text and all_done. The second parses what report_json returns
 * and compares the values.
 */
#include "gapseek/src/set/set_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace gapseek {
namespace {

// No hashing is done: the digest is fifteen zero bytes and then b, so 1 reads as 31 zeros and a 1
// in hexadecimal.
digest::Digest md5_of_byte(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = b;
  return digest::Digest(digest::Algorithm::Md5, bytes);
}

// Every kind of outcome, each as its line says it, written and in a dry
// run; then the counts and the status's rule.
TEST(SetReport, SaysEachOutcomeAndCountsThem) {
  struct Case {
    SetOutcome outcome;
    std::string line, dry;
  };
  // The outcomes are filled by position, in the order of SetOutcome's fields. The order of the
  // cases matters too: the first four are the ones all_done accepts, and the resize below keeps
  // exactly those.
  const Case cases[] = {
      {{SetOutcome::Good}, "good", "good"},
      {{SetOutcome::Repaired, "missing end, 248576 bytes from 2173456", 2173456, true},
       "repaired (missing end, 248576 bytes from 2173456)",
       "repairable (missing end, 248576 bytes from 2173456), not written: no output directory"},
      {{SetOutcome::Repaired, "flip bit 3 of byte 100 (0x5a -> 0x52)", std::nullopt, true, 1, 0.25, true},
       "repaired (flip bit 3 of byte 100 (0x5a -> 0x52)), CRC-32 only (chance 0.25)",
       "repairable (flip bit 3 of byte 100 (0x5a -> 0x52)), CRC-32 only (chance 0.25), not written: no "
       "output "
       "directory"},
      {{SetOutcome::FoundWhole, "", 1048576, true},
       "found whole at 1048576",
       "found whole at 1048576, not written: no output directory"},
      {{SetOutcome::CrcOnly, "", std::nullopt, false, 1, 0.25},
       "candidate, CRC-32 only (chance 0.25), not written",
       "candidate, CRC-32 only (chance 0.25), not written"},
      {{SetOutcome::CrcOnly, "", std::nullopt, false, 3, 2.5e-7},
       "3 candidates, CRC-32 only (chance 2.5e-07), not written",
       "3 candidates, CRC-32 only (chance 2.5e-07), not written"},
      {{SetOutcome::NotFound}, "not found", "not found"},
      {{SetOutcome::NotFound, "the copy is not a regular file"},
       "not found: the copy is not a regular file",
       "not found: the copy is not a regular file"},
      {{SetOutcome::Absent}, "no copy and not in the source", "no copy and not in the source"},
      {{SetOutcome::Failed, "Error writing output_file \"o\": Os { code: 28 }"},
       "failed: Error writing output_file \"o\": Os { code: 28 }",
       "failed: Error writing output_file \"o\": Os { code: 28 }"},
  };
  std::vector<SetEntry> entries;
  for (const Case& c : cases) {
    EXPECT_EQ(verdict_text(c.outcome, false), c.line);
    EXPECT_EQ(verdict_text(c.outcome, true), c.dry);
    entries.push_back({"a b.bin", 1, 0, std::nullopt, std::nullopt, std::nullopt, c.outcome});
  }
  // The 0.5 is passed in, not summed from the cases' own chances: report_text prints the total it
  // is given.
  const std::string text = report_text(entries, {"SFV", false, 0.5});
  EXPECT_EQ(text.substr(0, text.find('\n')), "\"a b.bin\": good");
  // The search starts at size - 2, before the final newline, and so finds the one that ends the
  // last entry's line; the summary follows it. Its counts add up to the ten cases.
  EXPECT_EQ(
      text.substr(text.rfind('\n', text.size() - 2) + 1),
      "10 files: 1 good, 2 repaired, 1 found whole, 2 CRC-32 only, 2 not found, 1 no copy and not in the "
      "source, 1 failed; about 0.5 chance matches expected among the files with a CRC-32 alone\n");
  EXPECT_FALSE(all_done(entries));
  // Good, two repaired and found whole remain; one of the repairs rests on the CRC-32 alone and
  // still counts as done.
  entries.resize(4);
  EXPECT_TRUE(all_done(entries));
}

// The JSON holds what the lines say, as values a script reads: a name that
// is not UTF-8 still parses, and is given whole in hexadecimal.
TEST(SetReport, JsonCarriesEveryRecordAndParses) {
  // The escape \xff ends at the dot, which is no hexadecimal digit; a letter from a to f there
  // would be read as part of it.
  std::vector<SetEntry> entries{
      {"ok.bin", 10, 0xABC, md5_of_byte(1), std::nullopt, std::nullopt, {SetOutcome::Good}},
      {std::string("bad\xff.bin"),
       20,
       0xFFFFFFFF,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {SetOutcome::FoundWhole, "", 99, true, 0, std::nullopt, false, md5_of_byte(2)}},
  };
  const auto json = nlohmann::json::parse(report_json(entries, {"Logiqx XML DAT", false}));
  EXPECT_EQ(json["schema"], 1);
  EXPECT_EQ(json["listing_format"], "Logiqx XML DAT");
  EXPECT_EQ(json["summary"]["files"], 2);
  EXPECT_EQ(json["summary"]["good"], 1);
  EXPECT_EQ(json["summary"]["found_whole"], 1);
  EXPECT_EQ(json["summary"]["all_done"], true);
  const auto& files = json["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["name"], "ok.bin");
  EXPECT_FALSE(files[0].contains("name_hex"));
  EXPECT_EQ(files[0]["verdict"], "good");
  EXPECT_EQ(files[0]["expected"]["crc32"], "00000abc");
  EXPECT_EQ(files[0]["expected"]["md5"], "00000000000000000000000000000001");
  EXPECT_TRUE(files[0]["offset"].is_null());
  // All eight bytes in order: 62 61 64 is "bad", then ff, 2e for the dot and 62 69 6e for "bin".
  EXPECT_EQ(files[1]["name_hex"], "626164ff2e62696e");
  EXPECT_EQ(files[1]["verdict"], "found_whole");
  EXPECT_EQ(files[1]["offset"], 99);
  EXPECT_EQ(files[1]["written"], true);
  EXPECT_EQ(files[1]["found"]["md5"], "00000000000000000000000000000002");
}

}  // namespace
}  // namespace gapseek
