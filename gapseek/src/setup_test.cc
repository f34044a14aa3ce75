#include "gapseek/src/setup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "common/io_error.h"
#include "crc32/crc32.h"

namespace gapseek {
namespace {

Target target_of(std::uint64_t missing_len, std::uint32_t needed_crc, std::optional<digest::Digest> digest) {
  return {Mode::MissingEnd, {}, missing_len, crc32::Crc{needed_crc}, digest, std::nullopt};
}

TEST(WriteNeeds, PutsEachLineAfterItsJobsPrefixAndNoneInASingleRun) {
  md5::Md5Digest md5{};
  md5[15] = 0x01;
  const Target plain = target_of(7, 0xABC, std::nullopt), with_digest = target_of(1, 0xFFFFFFFF, md5);
  std::ostringstream out, err;
  const ReportedTarget jobs[] = {{&plain, 9, 3}, {&with_digest, 9, 10}};
  ASSERT_TRUE(write_needs(jobs, out, err));
  // A digest's Need line ends with an empty line, which takes the prefix too.
  EXPECT_EQ(out.str(),
            "3: Need 7 bytes with crc 00000abc\n"
            "10: Need 1 bytes with crc ffffffff and md5 00000000000000000000000000000001\n10: \n");
  EXPECT_EQ(err.str(), "");

  std::ostringstream single_out;
  const ReportedTarget single[] = {{&with_digest, 9, std::nullopt}};
  ASSERT_TRUE(write_needs(single, single_out, err));
  EXPECT_EQ(single_out.str(), "Need 1 bytes with crc ffffffff and md5 00000000000000000000000000000001\n\n");
}

TEST(WriteNeeds, ReportsAFailedOutputOnceForEachJobAndOnceInASingleRun) {
  const Target target = target_of(7, 0xABC, std::nullopt);
  const std::string failure =
      "Error writing standard output: " + common::record_form(common::os_error(ENOSPC)) + "\n";
  struct Case {
    std::vector<ReportedTarget> targets;
    std::string want;
  };
  const Case cases[] = {{{{&target, 9, 2}, {&target, 9, 5}}, "2: " + failure + "5: " + failure},
                        {{{&target, 9, std::nullopt}}, failure}};
  for (const Case& c : cases) {
    std::ostringstream out, err;
    out.setstate(std::ios::badbit);  // a stream failed before writes nothing: the code is errno's
    errno = ENOSPC;
    EXPECT_FALSE(write_needs(c.targets, out, err));
    EXPECT_EQ(err.str(), c.want);
  }
}

// A held input and one summarised by its parts' CRC-32s need the same
// bytes, in every mode and shape: each checked against the CRC-32 of the
// missing part itself.
TEST(MakeTarget, HeldAndSummarisedInputsNeedTheMissingBytesCrc) {
  const std::string whole = "the complete file, of which one part is missing";
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::uint32_t whole_crc = crc32::crc32_of(bytes(whole));
  enum class Shape { Start, End, RangeCut, RangeWhole };
  for (const Shape shape : {Shape::Start, Shape::End, Shape::RangeCut, Shape::RangeWhole}) {
    for (std::size_t from = 0; from < whole.size(); from += 5) {
      for (std::size_t missing_len = 1; from + missing_len <= whole.size(); missing_len += 7) {
        // Start and end: the missing bytes are a prefix or a suffix.
        if (shape == Shape::Start && from != 0) continue;
        if (shape == Shape::End && from + missing_len != whole.size()) continue;
        const std::string_view missing = std::string_view(whole).substr(from, missing_len);
        std::string have = whole;
        if (shape == Shape::RangeWhole) {
          std::fill_n(have.begin() + static_cast<std::ptrdiff_t>(from), missing_len, '?');  // ignored
        } else {
          have.erase(from, missing_len);
        }
        JobArgs args{Mode::MissingRange, "in",         whole.size(),       whole_crc,
                     std::nullopt,       std::nullopt, {from, missing_len}};
        if (shape == Shape::Start) args.mode = Mode::MissingStart;
        if (shape == Shape::End) args.mode = Mode::MissingEnd;
        const auto placed = place_input(args, have.size());
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->before, from);
        EXPECT_EQ(placed->after_from, shape == Shape::RangeWhole ? from + missing_len : from);
        for (const bool held : {true, false}) {
          SCOPED_TRACE(std::to_string(static_cast<int>(shape)) + " " + std::to_string(from) + "+" +
                       std::to_string(missing_len) + (held ? " held" : " summarised"));
          Input input;
          input.len = have.size();
          input.placement = *placed;
          if (held) {
            input.held.emplace(have.size());
            std::copy(have.begin(), have.end(), input.held->begin());
          } else {
            input.before_crc =
                crc32::Crc{crc32::crc32_of(bytes(std::string_view(have).substr(0, placed->before)))};
            input.after_crc =
                crc32::Crc{crc32::crc32_of(bytes(std::string_view(have).substr(placed->after_from)))};
          }
          const Target target = make_target(args, std::move(input));
          EXPECT_EQ(target.missing_len, missing_len);
          EXPECT_EQ(target.needed_crc, crc32::Crc{crc32::crc32_of(bytes(missing))});
          EXPECT_EQ(target.input.size(), held ? have.size() : 0);
          // An input not held is read again, unless there is nothing to read.
          EXPECT_EQ(target.input_again.has_value(), !held && !have.empty());
        }
      }
    }
  }
}

// What cannot be repaired is refused before the scan, each with its reason.
TEST(PlaceInput, RefusesRangesAndInputsThatDoNotFit) {
  struct Case {
    Mode mode;
    MissingRange range;
    std::uint64_t input_len;
    std::string error;
  };
  const Case cases[] = {
      {Mode::MissingEnd, {}, 100, "input file should be smaller than target size, 100 >= 100"},
      {Mode::MissingRange, {10, 0}, 100, "missing-range 10+0 is empty: nothing would be missing"},
      {Mode::MissingRange, {90, 11}, 100, "missing-range 90+11 ends past target size 100"},
      {Mode::MissingRange,
       {1, UINT64_MAX},
       100,
       "missing-range 1+18446744073709551615 ends past target size 100"},
      {Mode::MissingRange,
       {UINT64_MAX, 1},
       100,
       "missing-range 18446744073709551615+1 ends past target size 100"},
      {Mode::MissingRange,
       {10, 20},
       95,
       "input file should be 100 bytes (the whole file) or 80 (the file without missing-range 10+20), not "
       "95"},
      {Mode::MissingRange,
       {10, 20},
       101,
       "input file should be 100 bytes (the whole file) or 80 (the file without missing-range 10+20), not "
       "101"},
  };
  for (const Case& c : cases) {
    const JobArgs args{c.mode, "in", 100, 0, std::nullopt, std::nullopt, c.range};
    const auto placed = place_input(args, c.input_len);
    ASSERT_FALSE(placed) << c.error;
    EXPECT_EQ(placed.error().kind, RunError::Plain);
    EXPECT_EQ(placed.error().message, c.error);
  }
  // The range may reach either end, and cover the whole file.
  for (const MissingRange range : {MissingRange{0, 10}, MissingRange{90, 10}, MissingRange{0, 100}}) {
    const JobArgs args{Mode::MissingRange, "in", 100, 0, std::nullopt, std::nullopt, range};
    EXPECT_TRUE(place_input(args, 100 - range.len));
    EXPECT_TRUE(place_input(args, 100));
  }
}

}  // namespace
}  // namespace gapseek
