// Arguments, reading infile and finding its core.

#include "input.h"

#include <algorithm>
#include <utility>

#include "io_error.h"
#include "text.h"

namespace zerofit {

namespace {

common::Expected<std::uint64_t, Stop> parse_number(std::string_view arg, unsigned radix, std::uint64_t max,
                                                   std::string_view message) {
  if (!common::is_valid_utf8(arg)) return Stop::message(message);
  const auto parsed = common::parse_unsigned(arg, radix, max);
  if (parsed.failure) return Stop::message(message, common::describe(*parsed.failure));
  return parsed.value;
}

}  // namespace

common::Expected<std::uint64_t, Stop> parse_target_size(std::string_view arg) {
  return parse_number(arg, 10, UINT64_MAX, "bad target size string");
}

common::Expected<std::uint32_t, Stop> parse_target_crc(std::string_view arg) {
  auto parsed = parse_number(arg, 16, UINT32_MAX, "bad checksum string");
  if (!parsed) return std::move(parsed).error();
  return static_cast<std::uint32_t>(*parsed);
}

std::optional<Core> find_core(std::span<const std::uint8_t> input) {
  const auto first = std::find_if(input.begin(), input.end(), [](std::uint8_t b) { return b != 0; });
  if (first == input.end()) return std::nullopt;
  const auto last = std::find_if(input.rbegin(), input.rend(), [](std::uint8_t b) { return b != 0; });
  return Core{static_cast<std::uint64_t>(first - input.begin()),
              static_cast<std::uint64_t>(last - input.rbegin())};
}

common::Expected<Prepared, Stop> prepare(std::span<const std::string_view> args) {
  const std::string path(args[0]);
  auto file = common::open_for_reading(path);
  if (!file) return Stop::message("couldn't open file", common::record_form(file.error()));
  const auto in_len = common::file_length(*file);
  if (!in_len) return Stop::message("couldn't read metadata", common::record_form(in_len.error()));

  Prepared p;
  const auto target_size = parse_target_size(args[1]);
  if (!target_size) return target_size.error();
  p.target_size = *target_size;
  const auto target_crc = parse_target_crc(args[2]);
  if (!target_crc) return target_crc.error();
  p.target_crc = *target_crc;
  if (args.size() > 3) p.outfile = std::string(args[3]);

  if (auto error = common::read_to_end(*file, p.input)) {
    return Stop::message("couldn't read file", common::record_form(*error));
  }
  if (p.input.size() != *in_len) return Stop::assertion("input.len() == in_len");

  const auto core = find_core(p.input);
  if (!core) return Stop::message("file is all zeroes");
  p.core_start = core->core_start;
  p.core_len = p.input.size() - core->core_start - core->core_end_pad;
  if (p.core_len > p.target_size) return Stop::assertion("core.len() <= target_size");
  return p;  // the file stays open until here; nothing reads it after the read
}

}  // namespace zerofit
