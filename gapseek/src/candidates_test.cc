#include "candidates.h"

#include <gtest/gtest.h>

namespace gapseek {
namespace {

// The bytes of each kind of report, which scripts read; and for the next
// window of a run the same lines with only the offset changed.
TEST(FoundLines, ReportEachOutcomeInItsLayout) {
  md5::Md5Digest digest{}, other{};
  digest[0] = 0xAB;
  digest[15] = 0x01;
  other[15] = 0x02;
  const std::string d = "ab000000000000000000000000000001", o = "00000000000000000000000000000002";
  struct Case {
    std::optional<md5::Md5Digest> target;
    std::optional<std::string_view> output;
    std::string after_offset, wrote;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ", md5 " + d + "\n", ""},
      {digest, std::nullopt, ", md5 " + d + "\n", ""},
      {digest, "\"out\"", ", md5 " + d + "\n", "  wrote \"out\"\n"},
      {other, std::nullopt, ", md5 " + d + " != " + o + ", skipping\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_offset + c.wrote);
    const FoundLines lines(digest, c.target, c.output);
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX}) {
      std::string got = "kept\n";
      lines.append_found(got, offset);
      EXPECT_EQ(got, "kept\nFound at " + std::to_string(offset) + c.after_offset);
    }
    std::string got;
    lines.append_wrote(got);
    EXPECT_EQ(got, c.wrote);
  }
}

}  // namespace
}  // namespace gapseek
