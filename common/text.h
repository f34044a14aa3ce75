#pragma once

// How paths, arguments and system messages are shown inside our messages.
// Arguments and paths are byte strings from the operating system; they are
// shown, never trusted to be UTF-8 or printable.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Whether bytes are well-formed UTF-8 (no surrogates, overlong forms or values
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

enum class QuoteSingle { Escape, Keep };

// The quoted form: the text between double quotes, with backslash escapes for
// NUL, tab, line feed, carriage return, both quotes and the backslash itself,
// \u{hex} for a character that is not printable or that extends a grapheme,
// and \xHH (upper-case) for each byte that is not part of a valid UTF-8
// sequence. Everything else stands for itself.
[[nodiscard]] std::string quoted(std::string_view bytes, QuoteSingle single = QuoteSingle::Escape);

// Two lower-case hexadecimal digits a byte, first byte first: how digests
// are shown.
[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);

enum class ParseFailure { Empty, InvalidDigit, TooLarge };

// Unsigned number in radix 10 or 16, at most max: one leading plus sign is
// allowed when digits follow it; no minus sign, blank, prefix or separator.
// Leading zeros never matter. A character outside the radix is an invalid
// digit even where the value would also have overflowed there.
struct ParsedUnsigned {
  std::uint64_t value = 0;
  std::optional<ParseFailure> failure;
};
[[nodiscard]] ParsedUnsigned parse_unsigned(std::string_view text, unsigned radix,
                                            std::uint64_t max);

// "empty", "invalid digit", "too large".
[[nodiscard]] std::string_view describe(ParseFailure failure);

}  // namespace common
