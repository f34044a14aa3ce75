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

// A held input and one summarised by its CRC-32 and length need the same
// bytes: each checked against the CRC-32 of the missing part itself.
TEST(MakeTarget, HeldAndSummarisedInputsNeedTheMissingBytesCrc) {
  const std::string whole = "the complete file, of which one end is missing";
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::uint32_t whole_crc = crc32::crc32_of(bytes(whole));
  for (const Mode mode : {Mode::MissingStart, Mode::MissingEnd}) {
    for (std::size_t kept = 0; kept < whole.size(); kept += 5) {
      const std::size_t missing_len = whole.size() - kept;
      const std::string_view have = mode == Mode::MissingEnd ? std::string_view(whole).substr(0, kept)
                                                             : std::string_view(whole).substr(missing_len);
      const std::string_view missing = mode == Mode::MissingEnd
                                           ? std::string_view(whole).substr(kept)
                                           : std::string_view(whole).substr(0, missing_len);
      for (const bool held : {true, false}) {
        SCOPED_TRACE(std::to_string(kept) + (held ? " held" : " summarised"));
        Input input;
        input.len = have.size();
        if (held) {
          input.held.emplace(have.size());
          std::copy(have.begin(), have.end(), input.held->begin());
        } else {
          input.crc = crc32::crc32_of(bytes(have));
        }
        const JobArgs args{mode, "in", whole.size(), whole_crc, std::nullopt, std::nullopt};
        const Target target = make_target(args, std::move(input));
        EXPECT_EQ(target.missing_len, missing_len);
        EXPECT_EQ(target.needed_crc, crc32::Crc{crc32::crc32_of(bytes(missing))});
        EXPECT_EQ(target.input.size(), held ? kept : 0);
        // An input not held is read again, unless there is nothing to read.
        EXPECT_EQ(target.input_again.has_value(), !held && kept != 0);
      }
    }
  }
}

}  // namespace
}  // namespace gapseek
