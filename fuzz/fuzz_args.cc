// gapseek's argument parsers and the quoted form, on any bytes: no crash,
// no undefined behaviour, and the quoted form always valid UTF-8 between
// double quotes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "gapseek/src/args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)gapseek::parse_mode(text);
  (void)gapseek::parse_target_size(text);
  (void)gapseek::parse_target_crc(text);
  (void)gapseek::parse_target_md5(text);
  for (const auto single : {common::QuoteSingle::Escape, common::QuoteSingle::Keep}) {
    const std::string q = common::quoted(text, single);
    if (!common::is_valid_utf8(q) || q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  }
  return 0;
}
