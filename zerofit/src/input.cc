// Arguments, reading infile and finding its core.

#include "zerofit/src/input.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/keyed_hash.h"
#include "common/progress.h"
#include "common/text.h"
#include "common/zero_bytes.h"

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

namespace {

// How many fill bytes bytes ends with. 0xFF bytes are compared eight at a
// time, so a block of erased flash costs a pass of words, not of bytes.
std::size_t trailing_fill(std::span<const std::uint8_t> bytes, Fill fill) {
  if (fill == Fill::Zeros) return common::trailing_zeros(bytes);
  std::size_t end = bytes.size();
  for (std::uint64_t word; end >= sizeof word; end -= sizeof word) {
    std::memcpy(&word, bytes.data() + end - sizeof word, sizeof word);
    if (word != UINT64_MAX) break;
  }
  while (end != 0 && bytes[end - 1] == 0xFF) --end;
  return bytes.size() - end;
}

// 0xFF bytes to feed a keyed digest from, this many at a time.
constexpr std::size_t ONES_BLOCK_LEN = 4096;
constexpr auto ONES_BLOCK = [] {
  std::array<std::uint8_t, ONES_BLOCK_LEN> block{};
  block.fill(0xFF);
  return block;
}();

}  // namespace

void CoreFinder::content(std::uint64_t at, std::uint64_t n) {
  if (!start_) {
    start_ = at;
    if (keyed_wanted_ && fill_ == Fill::Ones) keyed_.emplace(at);
  } else if (end_ != at) {
    crc_ = extend_by_fill(crc_, fill_, at - end_);  // the fill since the last byte that was not
    // Fill inside the core is the core's: data read already, so feeding
    // it costs no more than reading it did.
    if (keyed_ && fill_ == Fill::Ones) {
      for (std::uint64_t left = at - end_; left != 0;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(left, ONES_BLOCK_LEN));
        keyed_->bytes(std::span(ONES_BLOCK).first(len));
        left -= len;
      }
    }
  }
  end_ = at + n;
}

void CoreFinder::bytes(std::span<const std::uint8_t> bytes) {
  const std::size_t through = bytes.size() - trailing_fill(bytes, fill_);  // up to the last byte not fill
  if (through != 0) {
    std::size_t from = 0;
    if (!start_) {
      const auto not_fill = [fill = static_cast<std::uint8_t>(fill_)](std::uint8_t b) { return b != fill; };
      from = static_cast<std::size_t>(std::find_if(bytes.begin(), bytes.end(), not_fill) - bytes.begin());
    }
    const auto part = bytes.subspan(from, through - from);
    content(length_ + from, part.size());
    crc_ = crc32::extend(crc_, part);
    if (keyed_ && fill_ == Fill::Ones) keyed_->bytes(part);
  }
  if (keyed_ && fill_ == Fill::Zeros) keyed_->bytes(bytes);
  length_ += bytes.size();
}

void CoreFinder::zeros(std::uint64_t n) {
  if (fill_ == Fill::Zeros) {
    if (keyed_) keyed_->zeros(n);
  } else if (n != 0) {
    content(length_, n);
    crc_ = crc32::extend_by_zeros(crc_, n);
    if (keyed_) keyed_->zeros(n);
  }
  length_ += n;
}

std::optional<Core> CoreFinder::core() const {
  if (!start_) return std::nullopt;
  return Core{*start_, end_ - *start_, static_cast<std::uint32_t>(crc_)};
}

namespace {

// Reading a regular file goes this many bytes at a time.
constexpr std::size_t READ_BLOCK_LEN = std::size_t{1} << 20;

// Goes through a regular file's data in order, and past its holes, up to
// wherever it ends now. Gives how long it turned out to be.
common::Expected<std::uint64_t, common::IoError> find_by_data(const common::Fd& file, CoreFinder& finder,
                                                              common::Progress& progress) {
  std::vector<std::uint8_t> block;
  try {
    block.resize(READ_BLOCK_LEN);
  } catch (const std::bad_alloc&) {
    return common::out_of_memory();
  }
  for (;;) {
    const std::uint64_t at = finder.length();
    const auto extent = common::next_extent(file, at, std::nullopt);
    if (!extent) return extent.error();
    if (extent->data_begin > at) finder.zeros(extent->data_begin - at);
    if (extent->data_begin == extent->data_end) return finder.length();  // a hole to the end, if anything
    const std::uint64_t data_end = extent->data_end;
    while (finder.length() < data_end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(data_end - finder.length(), block.size()));
      const auto read = common::pread_fill(file, std::span(block).first(want), finder.length());
      finder.bytes(std::span(block).first(read.got));
      if (read.error) return std::move(*read.error);
      progress.update(finder.length());
      if (read.got < want) return finder.length();  // the end
    }
  }
}

// An existing regular file larger than the image is most likely an
// argument out of place (an archive named where the image goes), and
// replacing it would lose it for good: refused, unless it is the input
// itself, which a fix in place that drops bytes shrinks on purpose. Links
// are followed, as the write follows them; a device or FIFO is written,
// not replaced, and a path that cannot be looked at is left to the write to
// report.
std::optional<Stop> refuse_larger_outfile(const std::string& outfile, std::uint64_t target_size,
                                          const common::Fd& input) {
  struct stat st;
  if (::stat(outfile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (len <= target_size || common::file_id(outfile).same_as(common::file_id(input.get()))) return std::nullopt;
  return Stop::message("outfile is larger than target_size, " + std::to_string(len) + " > " +
                           std::to_string(target_size),
                       "remove it first to write there");
}

}  // namespace

common::Expected<Prepared, Stop> prepare(std::span<const std::string_view> args, std::optional<int> progress_fd,
                                         bool core_read_again, Fill fill) {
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

  const bool regular = common::regular_file_length(*file).has_value();
  // Only an input read again, for the image or its digest, needs to be
  // known again.
  const bool read_again = regular && (p.outfile || core_read_again);
  // The check of the input read again is a keyed digest: without a secret
  // for it the run stops here, before the input is read.
  if (read_again) {
    if (const auto error = common::draw_keyed_secret()) {
      return Stop::message(std::string("couldn't read random bytes from ") + common::URANDOM_PATH,
                           common::record_form(*error));
    }
  }
  CoreFinder finder(read_again, fill);
  if (regular) {
    common::Progress progress(progress_fd.value_or(-1), *in_len, &*file);
    const auto read = find_by_data(*file, finder, progress);
    if (!read) return Stop::message("couldn't read file", common::record_form(read.error()));
  } else {
    // A pipe, a device, a file in /proc: only reading tells what it holds,
    // and it cannot be read again for the output image.
    p.input.emplace();
    if (auto error = common::read_to_end(*file, *p.input)) {
      return Stop::message("couldn't read file", common::record_form(*error));
    }
    finder.bytes(*p.input);
  }
  if (finder.length() != *in_len) return Stop::assertion("input.len() == in_len");
  if (read_again) p.digest = finder.keyed_digest();

  const auto core = finder.core();
  if (!core) return Stop::message(fill == Fill::Zeros ? "file is all zeroes" : "file is all 0xff bytes");
  p.core = *core;
  if (p.core.core_len > p.target_size) return Stop::assertion("core.len() <= target_size");
  if (p.outfile) {
    if (auto stop = refuse_larger_outfile(*p.outfile, p.target_size, *file)) return std::move(*stop);
  }
  p.file = std::move(*file);
  return p;
}

}  // namespace zerofit
