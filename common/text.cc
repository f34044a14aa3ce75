/*
 * Makes byte strings fit to show and turns text into numbers, keeping no state between calls. One
 * strict UTF-8 decoder serves both the validity check and the quoting, which step through the
 * input by the length it returns. A length of 0 marks a byte that starts no valid sequence: the
 * check gives up there, while the quoting escapes that byte and goes on.
 */
#include "common/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdio>

namespace common {
namespace {

// The code point of the UTF-8 sequence starting at bytes[i] and its length, or
// a length of 0 when the byte at i does not start a valid sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t len = 0;
};

Decoded decode_utf8(std::string_view bytes, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left to the rejection below: they could only encode values under 0x80, which
  // take one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  // Must come before the loop, which reads len bytes without looking at the end of the input.
  if (i + len > bytes.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = at(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool needs_escape(char32_t c) {
  // The plain space is a space separator too, so it has to leave before the switch, which escapes
  // the others, such as U+00A0.
  if (c == U' ') return false;
  const auto c32 = static_cast<UChar32>(c);
  switch (u_charType(c32)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      // A combining mark is no control or space, but shown as itself it would merge with the
      // character before it.
      return u_hasBinaryProperty(c32, UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex_escape(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_utf8(bytes, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

std::string quoted(std::string_view bytes, QuoteSingle single) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_utf8(bytes, i);
    if (d.len == 0) {
      append_hex_escape(out, "\\x%02X", static_cast<unsigned char>(bytes[i]));
      // Only one byte is used up, so decoding starts afresh at the next: E2 82 41 gives \xE2\x82A.
      ++i;
      continue;
    }
    switch (d.code_point) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\'': out += single == QuoteSingle::Escape ? "\\'" : "'"; break;
      default:
        if (needs_escape(d.code_point)) {
          append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(d.code_point));
        } else {
          out.append(bytes.substr(i, d.len));
        }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

ParsedUnsigned parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
  if (text.empty()) return {0, ParseFailure::Empty};
  // A lone plus sign stays in place and fails below as an invalid digit. Only one is removed, and
  // from_chars takes none, so "++1" fails as well.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, static_cast<int>(radix));
  // The first problem from the left decides: digits that already exceed max
  // before a character that is no digit make the number too large.
  if (error == std::errc::result_out_of_range || (error == std::errc{} && value > max)) {
    return {0, ParseFailure::TooLarge};
  }
  // Without a single digit from_chars leaves stop at the start, so "-1" ends here too.
  if (stop != end) return {0, ParseFailure::InvalidDigit};
  return {value, std::nullopt};
}

std::string_view describe(ParseFailure failure) {
  switch (failure) {
    case ParseFailure::Empty: return "empty";
    case ParseFailure::InvalidDigit: return "invalid digit";
    case ParseFailure::TooLarge: return "too large";
  }
  return "invalid number";
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  }
  return out;
}

}  // namespace common
