// The parsers of the command line (argument count, mode, target size, CRC
// and digest) and of the two environment variables gapseek reads
// (GAPSEEK_THREADS, REPAIR_SLIDE_KERNEL).

#include "gapseek/src/args.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "common/text.h"

namespace gapseek {
namespace {

RunError usage(std::string message) { return {RunError::Usage, std::move(message), {}}; }

RunError bad(std::string_view what, std::string_view arg) {
  return usage(std::string(what) + common::quoted(arg));
}

}  // namespace

std::optional<RunError> check_arg_count(std::size_t count) {
  if (count < 5) return usage("not enough args");
  if (count > 8) return usage("too many args");
  return std::nullopt;
}

namespace {

// A range's offset or length: decimal, or hexadecimal after 0x (as ddrescue
// writes its mapfiles).
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  unsigned radix = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  }
  // A sign would pass parse_unsigned, and would read as part of the range.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto parsed = common::parse_unsigned(text, radix, UINT64_MAX);
  if (parsed.failure) return std::nullopt;
  return parsed.value;
}

}  // namespace

Result<ModeArg> parse_mode(std::string_view arg) {
  if (arg == "missing-start") return ModeArg{Mode::MissingStart};
  if (arg == "missing-end") return ModeArg{Mode::MissingEnd};
  if (arg.starts_with(RANGE_MODE_PREFIX)) {
    const std::string_view range = arg.substr(RANGE_MODE_PREFIX.size());
    const std::size_t plus = range.find('+');
    if (plus != std::string_view::npos) {
      const auto offset = parse_range_number(range.substr(0, plus));
      const auto len = parse_range_number(range.substr(plus + 1));
      if (offset && len) return ModeArg{Mode::MissingRange, {*offset, *len}};
    }
    return bad("bad missing-range ", arg);
  }
  return bad("unknown mode ", arg);
}

// Text that is not valid UTF-8 cannot pass these parsers: it holds a byte
// above 0x7F, which is no digit and no keyword character.

Result<std::uint64_t> parse_target_size(std::string_view arg) {
  const auto parsed = common::parse_unsigned(arg, 10, UINT64_MAX);
  if (parsed.failure) return bad("bad target_size ", arg);
  return parsed.value;
}

Result<std::uint32_t> parse_target_crc(std::string_view arg) {
  const auto parsed = common::parse_unsigned(arg, 16, UINT32_MAX);
  if (parsed.failure) return bad("bad target_crc ", arg);
  return static_cast<std::uint32_t>(parsed.value);
}

Result<digest::Digest> parse_target_md5(std::string_view arg) {
  // The length says the algorithm: no two digests are equally long.
  const auto* const algorithm =
      std::find_if(std::begin(digest::ALGORITHMS), std::end(digest::ALGORITHMS),
                   [&](digest::Algorithm a) { return 2 * digest::digest_len(a) == arg.size(); });
  if (algorithm == std::end(digest::ALGORITHMS)) return bad("bad target_md5 ", arg);
  for (const char ch : arg) {
    if (static_cast<unsigned char>(ch) > 0x7F) return bad("bad target_md5 ", arg);
  }
  std::array<std::uint8_t, digest::DIGEST_LEN_MAX> bytes;
  const std::size_t len = arg.size() / 2;
  for (std::size_t k = 0; k < len; ++k) {
    const auto parsed = common::parse_unsigned(arg.substr(2 * k, 2), 16, 0xFF);
    if (parsed.failure) return bad("bad target_md5 ", arg);
    bytes[k] = static_cast<std::uint8_t>(parsed.value);
  }
  return digest::Digest(*algorithm, std::span(bytes).first(len));
}

Result<unsigned> thread_count(const char* value) {
  if (value == nullptr) {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1u;
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&cpus), 1, static_cast<int>(MAX_THREADS)));
  }
  // Any number of digits: a count past what can start is capped, not refused.
  std::string_view digits(value);
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  const bool whole = !digits.empty() &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!whole || digits.find_first_not_of('0') == std::string_view::npos) {
    return RunError{
        RunError::Plain, "GAPSEEK_THREADS must be a positive whole number, not " + common::quoted(value), {}};
  }
  const auto parsed = common::parse_unsigned(digits, 10, MAX_THREADS);
  return parsed.failure ? MAX_THREADS : static_cast<unsigned>(parsed.value);
}

Result<crc32::Kernel> slide_kernel(const char* value) {
  if (value == nullptr) return crc32::fastest_kernel();
  const std::string name(KERNEL_ENV);
  const auto kernel = crc32::kernel_named(value);
  if (!kernel) {
    return RunError{
        RunError::Plain, name + " must be serial, portable, avx512 or gfni, not " + common::quoted(value), {}};
  }
  if (!crc32::kernel_supported(*kernel)) {
    return RunError{RunError::Plain,
                    name + " asks for " + common::quoted(value) + ", which this processor cannot run",
                    {}};
  }
  return *kernel;
}

}  // namespace gapseek
