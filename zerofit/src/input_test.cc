/*
 * Pins down how text becomes a target size or checksum, and how a stream of bytes and holes is
 * reduced to the stretch between its outer fill. The parsers are held to fixed strings and to the
 * exact line of each refusal. The finder is held to fixed cases, then to a plain in-memory
 * reference over random inputs cut into random pieces. A finder takes its pieces in input order
 * and is asked for its core after the last one.
 */
#include "zerofit/src/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zerofit {
namespace {

// The value of a step that must go through.
template <class T>
T value_of(const common::Expected<T, Stop>& got) {
  EXPECT_TRUE(got.ok()) << got.error().line.value_or("(quiet)");
  // The failed expectation above doesn't end the test, so a stop yields a default T here instead
  // of a dereference of a result that holds an error.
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
  // Sixteen digits go through because the limit is on the value: the eight zeros in front add
  // nothing to it.
  EXPECT_EQ(value_of(parse_target_crc("00000000326fbb3c")), 0x326FBB3Cu);
  struct Case {
    bool size;
    std::string_view text, line;
  };
  // A lone sign is an invalid digit, not an empty string. 18446744073709551616 is UINT64_MAX + 1,
  // and 1326fbb3c has nine significant digits where 32 bits hold eight. Bytes that aren't valid
  // UTF-8 give the message with no reason after it, even behind good digits.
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

// The straightforward way: the whole input in memory, searched from both
// ends, the core hashed in one go.
std::optional<Core> core_of_whole(const std::vector<std::uint8_t>& input, std::uint8_t fill = 0) {
  const auto nonzero = [fill](std::uint8_t b) { return b != fill; };
  const auto first = std::find_if(input.begin(), input.end(), nonzero);
  // All-fill input must leave here: the backward search would stop at rend(), and the length would
  // be 0 minus the input's size, which wraps.
  if (first == input.end()) return std::nullopt;
  const auto last = std::find_if(input.rbegin(), input.rend(), nonzero);
  const auto start = static_cast<std::size_t>(first - input.begin());
  // rend() - last counts the bytes up to and including the last one that isn't fill. For 0, 61,
  // 62, 63, 0 that is 4, and with start at 1 the length is 3.
  const auto len = static_cast<std::size_t>(input.rend() - last) - start;
  return Core{start, len, crc32::crc32_of(std::span(input).subspan(start, len))};
}

// Feeds input to a finder in pieces, the zero runs that cover a piece
// whole given as holes when as_holes says so.
std::optional<Core> core_by_pieces(const std::vector<std::uint8_t>& input, const std::vector<std::size_t>& cuts,
                                   bool as_holes, Fill fill = Fill::Zeros,
                                   common::KeyedDigest* keyed = nullptr) {
  CoreFinder finder(keyed != nullptr, fill);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    // The cuts must never fall and must end at input.size(); a smaller cut would wrap the count. A
    // repeated one gives an empty piece.
    const auto piece = std::span(input).subspan(at, cut - at);
    // Compared with 0 and not with the fill, since a hole reads as zeros in either fill. all_of
    // holds for an empty piece, which then goes in as zeros(0).
    if (as_holes && std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; })) {
      finder.zeros(piece.size());
    } else {
      finder.bytes(piece);
    }
    at = cut;
  }
  EXPECT_EQ(finder.length(), input.size());
  if (keyed) *keyed = finder.keyed_digest();
  return finder.core();
}

void expect_same(const std::optional<Core>& got, const std::optional<Core>& want) {
  // A failure returns from this helper alone, so the caller's rounds go on. Past this line both
  // sides have a core or neither does, so testing want covers got too.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->core_start, want->core_start);
  EXPECT_EQ(got->core_len, want->core_len);
  EXPECT_EQ(got->crc, want->crc);
}

TEST(CoreFinder, StripsOnlyZeroBytes) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;  // start, length
  };
  const Case cases[] = {
      {{0, 0x61, 0x62, 0x63, 0}, std::pair{1, 3}},
      {{0, 0, 0, 7}, std::pair{3, 1}},
      {{0x20, 0, 0xFF}, std::pair{0, 3}},
      {{5}, std::pair{0, 1}},
      {{0, 0, 0}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    CoreFinder finder;
    finder.bytes(c.input);
    const auto got = finder.core();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got->core_start, c.want->first);
      EXPECT_EQ(got->core_len, c.want->second);
    }
  }
}

// Zero runs and holes at the start, at the end, inside the core, between
// pieces and across them, and pieces of every length down to empty.
TEST(CoreFinder, InPiecesAgreesWithTheWholeInput) {
  // The fixed seed repeats the same inputs on each run, so the round number in the trace is enough
  // to find a failing one again.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> input(rng() % 300);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t run = std::min<std::size_t>(1 + rng() % 40, input.size() - at);
      const bool zeros = rng() % 2 == 0;
      for (std::size_t i = 0; i < run; ++i) input[at + i] = zeros ? 0 : static_cast<std::uint8_t>(rng());
      at += run;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < input.size();) {
      // A step may be 0, which repeats a cut. With 60 bytes, steps of 20, 0 and 45 give cuts 20,
      // 20, 60, and the push after the loop adds another 60: pieces of 20, 0, 40 and 0 bytes.
      at = std::min(input.size(), at + rng() % 50);
      cuts.push_back(at);
    }
    cuts.push_back(input.size());
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto want = core_of_whole(input);
    expect_same(core_by_pieces(input, cuts, false), want);
    expect_same(core_by_pieces(input, cuts, true), want);
  }
}

// Under 0xFF fill, zeros and holes are content; the keyed digest, in
// either fill, is the core's among zeros, as the copy of the core is
// checked against.
TEST(CoreFinder, InPiecesAgreesWithTheWholeInputInEitherFill) {
  std::mt19937 rng(12);
  for (int round = 0; round < 2000; ++round) {
    const Fill fill = round % 2 == 0 ? Fill::Ones : Fill::Zeros;
    std::vector<std::uint8_t> input(rng() % 300);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t run = std::min<std::size_t>(1 + rng() % 40, input.size() - at);
      const unsigned kind = rng() % 3;  // 0xFF, zeros, anything
      for (std::size_t i = 0; i < run; ++i) {
        input[at + i] = kind == 0 ? 0xFF : kind == 1 ? 0 : static_cast<std::uint8_t>(rng());
      }
      at += run;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < input.size();) {
      at = std::min(input.size(), at + rng() % 50);
      cuts.push_back(at);
    }
    cuts.push_back(input.size());
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto want = core_of_whole(input, static_cast<std::uint8_t>(fill));
    common::KeyedDigest keyed;
    // Holes are used in rounds 0 and 1 of each four while the fill alternates every round, so both
    // fills are met with and without holes.
    expect_same(core_by_pieces(input, cuts, round % 4 < 2, fill, &keyed), want);
    if (!want) continue;
    // Built as core_copied in sweep.cc builds its own: started at the core's offset, then fed the
    // core alone.
    common::SparseKeyedDigest of_core(want->core_start);
    of_core.bytes(std::span(input).subspan(want->core_start, want->core_len));
    EXPECT_EQ(keyed, of_core.finish());
  }
}

TEST(CoreFinder, HolesBeyondMemoryCostNothing) {
  const std::vector<std::uint8_t> head{0, 9}, tail{8, 0};
  CoreFinder finder;
  finder.zeros(std::uint64_t{1} << 50);
  finder.bytes(head);
  finder.zeros(std::uint64_t{1} << 60);
  finder.bytes(tail);
  finder.zeros(7);
  const auto core = finder.core();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->core_start, (std::uint64_t{1} << 50) + 1);
  // The 9, the hole and the 8. The last zero of tail and the seven after it are stripped.
  EXPECT_EQ(core->core_len, (std::uint64_t{1} << 60) + 2);
  const std::vector<std::uint8_t> nine{9}, eight{8};
  const crc32::Crc want =
      crc32::extend(crc32::extend_by_zeros(crc32::Crc{crc32::crc32_of(nine)}, std::uint64_t{1} << 60), eight);
  EXPECT_EQ(core->crc, static_cast<std::uint32_t>(want));
}

}  // namespace
}  // namespace zerofit
