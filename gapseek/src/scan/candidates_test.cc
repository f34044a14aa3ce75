#include "gapseek/src/scan/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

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
      for (const std::string_view prefix : {"", "12: "}) {
        std::string got = "kept\n";
        lines.append_found(got, prefix, offset);
        EXPECT_EQ(got,
                  "kept\n" + std::string(prefix) + "Found at " + std::to_string(offset) + c.after_offset);
      }
    }
    std::string got;
    lines.append_wrote(got, "");
    EXPECT_EQ(got, c.wrote);
  }
}

// A burst of matches is handed on as it grows, not held until the scan
// flushes: lines of distinct windows as well as those of one byte repeated.
TEST(Candidates, ABurstOfLinesIsHandedOnWithoutWaitingForAFlush) {
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "one byte repeated" : "distinct windows");
    const SourceFile source(common::Fd(), "source");
    const Target target{Mode::MissingEnd, {}, 8, crc32::Crc{0}, std::nullopt, std::nullopt};
    std::ostringstream out;
    FoundOutput output(out, nullptr);
    Candidates candidates(source, target, output, "");
    // Distinct windows end in a byte that none of them repeats throughout.
    std::array<std::uint8_t, 8> window{};
    if (!repeated) window[7] = 0xAA;
    constexpr std::uint32_t MATCHES = 20000;  // about a megabyte of lines
    for (std::uint32_t i = 0; i < MATCHES; ++i) {
      if (!repeated) std::memcpy(window.data(), &i, sizeof i);
      ASSERT_FALSE(
          candidates.check_candidate(i, WindowBytes{{std::span<const std::uint8_t>(window)}}, window[7]));
    }
    const std::size_t before_flush = out.str().size();
    EXPECT_GT(before_flush, 0u);
    ASSERT_FALSE(candidates.flush());
    const std::string all = out.str();
    EXPECT_LT(all.size() - before_flush, std::size_t{1} << 17);  // what was still held: below the bound
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<std::ptrdiff_t>(MATCHES));
  }
}

}  // namespace
}  // namespace gapseek
