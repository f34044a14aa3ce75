#include "common/text.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "common/io_error.h"
#include "common/progress.h"

namespace common {
namespace {

TEST(Quoted, EscapesWhatIsNotShownAsItself) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  // The row with a NUL inside needs the sv suffix, since a view made from a plain literal would
  // end at the NUL. Some literals are split in two, as in "a\xC2\xA0" "b", because the hex escape
  // would otherwise take the b as one more digit.
  const Case cases[] = {
      {"plain.bin", "\"plain.bin\""},
      {"", "\"\""},
      {"a\0b"sv, "\"a\\0b\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"say \"hi\" it's", "\"say \\\"hi\\\" it\\'s\""},
      {"C:\\dir\\f", "\"C:\\\\dir\\\\f\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable stays
      {"a\xC2\xA0" "b", "\"a\\u{a0}b\""},                            // no-break space
      {"e\xCC\x81", "\"e\\u{301}\""},                                 // combining acute
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                              // format char
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                              // line separator
      {"\xEE\x80\x80", "\"\\u{e000}\""},                              // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                   // emoji stays
      {"\xFF", "\"\\xFF\""},
      {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},  // encoded surrogate
      {"\xC0\xAF", "\"\\xC0\\xAF\""},          // overlong
      {"\xF4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xE2\x82" "A", "\"\\xE2\\x82A\""},               // cut short
  };
  for (const Case& c : cases) {
    // Names the row by its escaped form, as the input itself may hold bytes that do not print.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoted(c.in), c.want);
  }
  EXPECT_EQ(quoted("it's", QuoteSingle::Keep), "\"it's\"");
}

TEST(IsValidUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("abc \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(""));
  // In order: a byte that is never a lead, a lead with nothing after it, a surrogate, an overlong
  // form, and a lead above F4.
  for (std::string_view bad : {"\xFF", "\xC3", "\xED\xA0\x80", "\xE0\x80\xAF", "\xF5\x80\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << quoted(bad);
  }
}

TEST(ParseUnsigned, FollowsTheNumberRules) {
  struct Case {
    std::string_view text;
    unsigned radix;
    std::uint64_t max;
    // Empty in the rows that must fail; those compare only the failure, not the value.
    std::optional<std::uint64_t> want;
    std::optional<ParseFailure> failure;
  };
  constexpr std::uint64_t U64 = ~0ull, U32 = 0xFFFFFFFF;
  // Both ways of being too large are covered: 18446744073709551616 does not fit 64 bits at all,
  // while hexadecimal 100000000 does and is only above the 32-bit max. Twelve digits ending in ff
  // still pass, so it is the value that counts, not the length.
  const Case cases[] = {
      {"123", 10, U64, 123, {}},
      {"+123", 10, U64, 123, {}},
      {"0123", 10, U64, 123, {}},
      {"18446744073709551615", 10, U64, U64, {}},
      {"18446744073709551616", 10, U64, {}, ParseFailure::TooLarge},
      {"", 10, U64, {}, ParseFailure::Empty},
      {"+", 10, U64, {}, ParseFailure::InvalidDigit},
      {"-", 10, U64, {}, ParseFailure::InvalidDigit},
      {"-1", 10, U64, {}, ParseFailure::InvalidDigit},
      {"++1", 10, U64, {}, ParseFailure::InvalidDigit},
      {" 1", 10, U64, {}, ParseFailure::InvalidDigit},
      {"1 ", 10, U64, {}, ParseFailure::InvalidDigit},
      {"1e3", 10, U64, {}, ParseFailure::InvalidDigit},
      {"abcdef", 16, U32, 0xABCDEF, {}},
      {"+ABCDEF", 16, U32, 0xABCDEF, {}},
      {"0000000000ff", 16, U32, 0xFF, {}},
      {"000000000", 16, U32, 0, {}},
      {"100000000", 16, U32, {}, ParseFailure::TooLarge},
      {"0xff", 16, U32, {}, ParseFailure::InvalidDigit},
      {"fffffffg", 16, U32, {}, ParseFailure::InvalidDigit},
      // The digit test comes first within a character, overflow at an
      // earlier one wins.
      {"ffffffffg", 16, U32, {}, ParseFailure::InvalidDigit},
      {"fffffffffg", 16, U32, {}, ParseFailure::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedUnsigned got = parse_unsigned(c.text, c.radix, c.max);
    EXPECT_EQ(got.failure, c.failure);
    if (c.want) {
      EXPECT_EQ(got.value, *c.want);
    }
  }
}

// The digit-by-digit parser that std::from_chars replaced, as the oracle.
ParsedUnsigned parse_by_hand(std::string_view text, unsigned radix, std::uint64_t max) {
  // The empty text and the plus sign are handled as in parse_unsigned, so that a difference can
  // only come from the digits.
  if (text.empty()) return {0, ParseFailure::Empty};
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char ch : text) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (radix == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return {0, ParseFailure::InvalidDigit};
    }
    if (digit >= radix) return {0, ParseFailure::InvalidDigit};
    // Tests before multiplying, so value never wraps, even with max at the 64-bit limit. With max
    // 255 and radix 10, value 25 takes a 5 (250 / 10 = 25) but not a 6 (249 / 10 = 24). It needs
    // max to be no less than a digit, which holds for the maxima used here.
    if (value > (max - digit) / radix) return {0, ParseFailure::TooLarge};
    value = value * radix + digit;
  }
  return {value, std::nullopt};
}

// Two million random strings near the edges (digits, the other radix's
// digits, signs, blanks; lengths around each maximum's), at three widths.
TEST(ParseUnsigned, AgreesWithTheDigitByDigitParser) {
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(29);
  static constexpr char ALPHABET[] = "0123456789abcdefABCDEFg+- x0000ffff9999";
  for (int i = 0; i < 2'000'000; ++i) {
    // Up to 23 characters, past the 20 decimal digits of the largest 64-bit value.
    std::string text(rng() % 24, '0');
    // The size less one leaves out the literal's closing NUL. Characters that occur several times
    // in the alphabet are drawn more often: 0, f and 9, which make leading zeros and values near a
    // maximum likelier.
    for (auto& c : text) c = ALPHABET[rng() % (sizeof ALPHABET - 1)];
    // Half the strings get zero to two plus signs in front: one is allowed before digits, two are
    // not.
    if (rng() % 2) text = std::string(rng() % 3, '+') + text;
    const unsigned radix = rng() % 2 ? 10 : 16;
    const std::uint64_t max = std::array<std::uint64_t, 3>{0xFF, 0xFFFFFFFF, UINT64_MAX}[rng() % 3];
    const ParsedUnsigned got = parse_unsigned(text, radix, max), want = parse_by_hand(text, radix, max);
    // ASSERT stops at the first difference instead of reporting up to two million, and the message
    // holds all three inputs needed to repeat it.
    ASSERT_EQ(got.failure, want.failure) << text << " " << radix << " " << max;
    // Holds for failures too, as both parsers then return 0.
    ASSERT_EQ(got.value, want.value) << text << " " << radix << " " << max;
  }
}

// Three shapes are expected: Os with code, kind and message for an errno value, Kind with the kind
// alone, and Error with a kind and a message but no code. EOVERFLOW shows that a code without a
// kind of its own still keeps its number and message.
TEST(RecordForm, RendersEachForm) {
  EXPECT_EQ(record_form(os_error(ENOENT)),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(record_form(os_error(ENOSPC)),
            "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
  EXPECT_EQ(record_form(out_of_memory()), "Kind(OutOfMemory)");
  EXPECT_EQ(record_form(unexpected_eof()),
            "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }");
  EXPECT_EQ(record_form(write_zero()),
            "Error { kind: WriteZero, message: \"failed to write whole buffer\" }");
  EXPECT_EQ(record_form(os_error(EOVERFLOW)),
            "Os { code: 75, kind: Uncategorized, message: \"Value too large for defined data type\" }");
}

// The arguments are bytes done, the total if known, and seconds elapsed. Without a total there is
// no share and no time left; at 0 seconds there is no speed either.
TEST(ProgressText, SaysHowFarHowFastAndHowLong) {
  EXPECT_EQ(progress_text(0, std::nullopt, 0), "scanned 0 B");
  EXPECT_EQ(progress_text(1536, std::nullopt, 1), "scanned 1.5 KiB, 1.5 KiB/s");
  // 3 GiB in 2 s is 1.5 GiB/s, so the other 9 GiB take 6 s.
  EXPECT_EQ(progress_text(3ull << 30, 12ull << 30, 2),
            "scanned 3.0 GiB of 12.0 GiB (25%), 1.5 GiB/s, 6 s left");
  // 1023 GiB remain at 1 GiB/s: 1023 s, or 17 min 3 s. The share, under 0.1%, shows as 0%.
  EXPECT_EQ(progress_text(1ull << 30, 1ull << 40, 1),
            "scanned 1.0 GiB of 1.0 TiB (0%), 1.0 GiB/s, 17 min 03 s left");
  // 1048575 s remain, which is 291 h 16 min with the odd 15 s dropped.
  EXPECT_EQ(progress_text(1ull << 20, 1ull << 40, 1),
            "scanned 1.0 MiB of 1.0 TiB (0%), 1.0 MiB/s, 291 h 16 min left");
  EXPECT_EQ(progress_text(5, 5, 1), "scanned 5 B of 5 B (100%), 5 B/s");
}

// On a sparse source the holes are stepped over unread: the rate is of the
// data read so far, the time left that of the data still to read, however
// much hole lies before or after it. The line keeps its form.
TEST(ProgressText, TimeLeftFollowsTheDataStillToRead) {
  constexpr std::uint64_t MIB = 1ull << 20, GIB = 1ull << 30;
  // 1 GiB of data, a 6 GiB hole, 512 MiB of data, then a hole to 8 GiB.
  const DataRanges data{{0, GIB}, {7 * GIB, 7 * GIB + 512 * MIB}};
  struct Case {
    std::uint64_t done;
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {GIB / 2, 1, "scanned 512.0 MiB of 8.0 GiB (6%), 512.0 MiB/s, 2 s left"},
      // Before the hole and past it: the hole costs no time either way.
      {GIB, 2, "scanned 1.0 GiB of 8.0 GiB (12%), 512.0 MiB/s, 1 s left"},
      {7 * GIB, 2, "scanned 7.0 GiB of 8.0 GiB (87%), 512.0 MiB/s, 1 s left"},
      // Only a hole is left.
      {7 * GIB + 512 * MIB, 3, "scanned 7.5 GiB of 8.0 GiB (93%), 512.0 MiB/s, 0 s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done);
    EXPECT_EQ(progress_text(c.done, 8 * GIB, c.seconds, &data), c.want);
  }
  // A file of data only, as without a layout.
  const DataRanges all{{0, 12 * GIB}};
  EXPECT_EQ(progress_text(3 * GIB, 12 * GIB, 2, &all), progress_text(3 * GIB, 12 * GIB, 2));
  EXPECT_EQ(data_in(data, GIB / 2, 7 * GIB + MIB), GIB / 2 + MIB);
}

// Threads each cover a part of the source, jumping its holes, and the bytes
// they covered between them are no position: the rate is of the data they
// read, the time left that of the rest of the data, wherever the holes lie
// in each part. The line keeps its form.
TEST(ProgressText, TimeLeftOfThreadsFollowsTheDataStillToRead) {
  constexpr std::uint64_t MIB = 1ull << 20, GIB = 1ull << 30;
  // 1 GiB of data, a 6 GiB hole, 512 MiB of data, then a hole to 8 GiB;
  // thread A over [0, 4 GiB), thread B over [4 GiB, 8 GiB).
  const DataRanges data{{0, GIB}, {7 * GIB, 7 * GIB + 512 * MIB}};
  struct Case {
    const char* what;
    std::uint64_t done, data_done;
    double seconds;
    const DataRanges* data;
    const char* want;
  };
  const Case cases[] = {
      {"A read 256 MiB, B before its hole", 256 * MIB, 256 * MIB, 2, &data,
       "scanned 256.0 MiB of 8.0 GiB (3%), 128.0 MiB/s, 10 s left"},
      {"A read 512 MiB, B past 3 GiB of hole and 256 MiB", 3 * GIB + 768 * MIB, 768 * MIB, 4, &data,
       "scanned 3.8 GiB of 8.0 GiB (46%), 192.0 MiB/s, 4 s left"},
      {"A read 512 MiB, B done", 4 * GIB + 512 * MIB, GIB, 4, &data,
       "scanned 4.5 GiB of 8.0 GiB (56%), 256.0 MiB/s, 2 s left"},
      {"A before its hole, B done: only holes left", 5 * GIB, GIB + 512 * MIB, 6, &data,
       "scanned 5.0 GiB of 8.0 GiB (62%), 256.0 MiB/s, 0 s left"},
      {"B past its hole, no data read yet", 3 * GIB, 0, 1, &data, "scanned 3.0 GiB of 8.0 GiB (37%), 0 B/s"},
      // Not listed (not a terminal, too many ranges): holes count as data.
      {"no data ranges", 3 * GIB + 768 * MIB, 0, 4, nullptr,
       "scanned 3.8 GiB of 8.0 GiB (46%), 960.0 MiB/s, 5 s left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progress_text(c.done, 8 * GIB, c.seconds, c.data, c.data_done), c.want);
  }
  // One part from the start is the source read in order.
  for (const std::uint64_t done : {GIB / 2, 7 * GIB + MIB}) {
    EXPECT_EQ(progress_text(done, 8 * GIB, 3, &data, data_in(data, 0, done)),
              progress_text(done, 8 * GIB, 3, &data));
  }
  // Without a total the data is not known to be all of it: as before.
  EXPECT_EQ(progress_text(GIB, std::nullopt, 2, &data, GIB / 2), "scanned 1.0 GiB, 512.0 MiB/s");
}

// The kind names users read in every error line, by the errno values of
// Linux on x86-64, each entry of the table once; any other is
// Uncategorized.
TEST(ErrnoKind, NamesEveryCodeInTheTable) {
  // Codes are written as numbers, so the table does not lean on the system's own macros. The last
  // four rows check the fallback, with 0 and a negative code among them.
  const std::pair<int, std::string_view> table[] = {
      {1, "PermissionDenied"},
      {2, "NotFound"},
      {4, "Interrupted"},
      {7, "ArgumentListTooLong"},
      {11, "WouldBlock"},
      {12, "OutOfMemory"},
      {13, "PermissionDenied"},
      {16, "ResourceBusy"},
      {17, "AlreadyExists"},
      {18, "CrossesDevices"},
      {20, "NotADirectory"},
      {21, "IsADirectory"},
      {22, "InvalidInput"},
      {26, "ExecutableFileBusy"},
      {27, "FileTooLarge"},
      {28, "StorageFull"},
      {29, "NotSeekable"},
      {30, "ReadOnlyFilesystem"},
      {31, "TooManyLinks"},
      {32, "BrokenPipe"},
      {35, "Deadlock"},
      {36, "InvalidFilename"},
      {38, "Unsupported"},
      {39, "DirectoryNotEmpty"},
      {40, "FilesystemLoop"},
      {98, "AddrInUse"},
      {99, "AddrNotAvailable"},
      {100, "NetworkDown"},
      {101, "NetworkUnreachable"},
      {103, "ConnectionAborted"},
      {104, "ConnectionReset"},
      {107, "NotConnected"},
      {110, "TimedOut"},
      {111, "ConnectionRefused"},
      {113, "HostUnreachable"},
      {115, "InProgress"},
      {116, "StaleNetworkFileHandle"},
      {122, "FilesystemQuotaExceeded"},
      {0, "Uncategorized"},
      {5, "Uncategorized"},
      {75, "Uncategorized"},
      {-1, "Uncategorized"},
  };
  // The code is printed because the kind alone may not tell the row: 1 and 13 share one.
  for (const auto& [code, kind] : table) EXPECT_EQ(errno_kind(code), kind) << code;
}

}  // namespace
}  // namespace common
