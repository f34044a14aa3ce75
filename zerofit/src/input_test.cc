#include <gtest/gtest.h>

#include "input.h"

namespace zerofit {
namespace {

// The value of a step that must go through.
template <class T>
T value_of(const common::Expected<T, Stop>& got) {
  EXPECT_TRUE(got.ok()) << got.error().line.value_or("(quiet)");
  return got.ok() ? *got : T{};
}

// The line of a step that must stop, with one.
template <class T>
std::string stop_line(const common::Expected<T, Stop>& got) {
  if (got.ok()) return "(went through)";
  return got.error().line.value_or("(quiet)");
}

TEST(ParseNumbers, FollowTheRulesWithKindsOfFailure) {
  EXPECT_EQ(value_of(parse_target_size("+123400")), 123400u);
  EXPECT_EQ(value_of(parse_target_size("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(value_of(parse_target_crc("326FBB3C")), value_of(parse_target_crc("326fbb3c")));
  EXPECT_EQ(value_of(parse_target_crc("00000000326fbb3c")), 0x326FBB3Cu);
  struct Case {
    bool size;
    std::string_view text, line;
  };
  const Case cases[] = {
      {true, "+", "bad target size string: invalid digit"},
      {true, "-", "bad target size string: invalid digit"},
      {true, "-5", "bad target size string: invalid digit"},
      {true, "12 ", "bad target size string: invalid digit"},
      {true, "", "bad target size string: empty"},
      {true, "18446744073709551616", "bad target size string: too large"},
      {true, "12\xFF", "bad target size string"},  // not text at all
      {false, "0x326fbb3c", "bad checksum string: invalid digit"},
      {false, "1326fbb3c", "bad checksum string: too large"},
      {false, "\xC3", "bad checksum string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.size ? stop_line(parse_target_size(c.text)) : stop_line(parse_target_crc(c.text)), c.line);
  }
}

TEST(FindCore, StripsOnlyZeroBytes) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const Case cases[] = {
      {{0, 0x61, 0x62, 0x63, 0}, std::pair{1, 1}},
      {{0, 0, 0, 7}, std::pair{3, 0}},
      {{0x20, 0, 0xFF}, std::pair{0, 0}},
      {{5}, std::pair{0, 0}},
      {{0, 0, 0}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = find_core(c.input);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got->core_start, c.want->first);
      EXPECT_EQ(got->core_end_pad, c.want->second);
    }
  }
}

}  // namespace
}  // namespace zerofit
