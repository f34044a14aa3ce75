// The source scan and the check of each matching window.

#include <algorithm>
#include <new>
#include <stdexcept>

#include "main.h"
#include "text.h"

namespace gapseek {

std::optional<common::IoError> SourceFile::read_exact(std::span<std::uint8_t> out) {
  const std::size_t buffered = std::min(out.size(), end - begin);
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(begin), buffered, out.begin());
  begin += buffered;
  // The rest goes straight into out: a large window is not worth copying
  // through the buffer 8 KiB at a time.
  return common::read_exact(file, out.subspan(buffered));
}

common::Expected<std::span<const std::uint8_t>, common::IoError> SourceFile::next_chunk() {
  if (begin == end) {
    auto got = common::read_some(file, buffer);
    if (!got) return std::move(got.error());
    begin = 0;
    end = *got;
  }
  const std::span<const std::uint8_t> chunk(buffer.data() + begin, end - begin);
  begin = end;
  return chunk;
}

std::optional<ScanFailure> check_candidate(std::uint64_t offset, Mode mode,
                                           std::span<const std::uint8_t> input,
                                           const crc32_roll::RollingCrc& window,
                                           const std::optional<std::string>& output_file,
                                           const std::optional<md5::Md5Digest>& target_md5,
                                           std::ostream& out) {
  // The candidate is never joined in memory: hashing and writing its pieces
  // in order gives the same digest and file without a target_size buffer.
  const auto [oldest, newest] = window.window_pieces();
  std::array<std::span<const std::uint8_t>, 3> pieces;
  if (mode == Mode::MissingEnd) {
    pieces = {input, oldest, newest};
  } else {
    pieces = {oldest, newest, input};
  }

  md5::Md5Context ctx;
  for (const auto piece : pieces) md5::update_long(ctx, piece);
  const md5::Md5Digest digest = std::move(ctx).finish();

  out << "Found at " << offset << ", md5 " << digest_hex(digest);
  if (target_md5 && *target_md5 != digest) {
    out << " != " << digest_hex(*target_md5) << ", skipping\n" << std::flush;
    return std::nullopt;
  }
  out << "\n" << std::flush;
  if (!output_file) return std::nullopt;

  if (auto error = common::replace_file(*output_file, pieces)) {
    return ScanFailure{"Error writing output_file " + common::quoted(*output_file),
                       std::move(error->io)};
  }
  out << "  wrote " << common::quoted(*output_file) << "\n" << std::flush;
  return std::nullopt;
}

namespace {

void report(const ScanFailure& failure, std::ostream& err) {
  err << failure.message << ": " << common::record_form(failure.io) << "\n" << std::flush;
}

// The first window, or why it could not be had.
common::Expected<std::vector<std::uint8_t>, common::IoError> read_initial_block(GapJob& job) {
  // A regular source too short for one window ends the same way reading it
  // would, without first taking a window's worth of memory.
  if (const auto length = common::regular_file_length(job.source.file); length && *length < job.missing_len) {
    return common::unexpected_eof();
  }
  std::vector<std::uint8_t> block;
  try {
    block.resize(job.missing_len);
  } catch (const std::bad_alloc&) {
    return common::out_of_memory();
  } catch (const std::length_error&) {
    return common::out_of_memory();
  }
  if (auto error = job.source.read_exact(block)) return std::move(*error);
  return block;
}

}  // namespace

bool scan_source(GapJob job, std::ostream& out, std::ostream& err) {
  const std::string source_name = common::quoted(job.source.path);
  auto block = read_initial_block(job);
  if (!block) {
    report({"Error reading initial block of source_file " + source_name, block.error()}, err);
    return false;
  }
  crc32_roll::RollingCrc window(std::move(*block));
  const auto check = [&](std::uint64_t offset) {
    return check_candidate(offset, job.mode, job.input, window, job.output_file,
                           job.target_md5, out);
  };

  std::uint64_t offset = 0;
  if (window.crc() == job.needed_crc) {
    if (auto failure = check(offset)) {
      report(*failure, err);
      return false;
    }
  }
  for (;;) {
    auto chunk = job.source.next_chunk();
    if (!chunk) {
      report({"Error reading source_file " + source_name, chunk.error()}, err);
      return false;
    }
    if (chunk->empty()) return true;
    for (std::span<const std::uint8_t> rest = *chunk; !rest.empty();) {
      const std::size_t pushed = window.push_until(rest, job.needed_crc);
      offset += pushed;
      rest = rest.subspan(pushed);
      // push_until stops right after a match, so the window matches now
      // exactly when its last push did.
      if (window.crc() == job.needed_crc) {
        if (auto failure = check(offset)) {
          report(*failure, err);
          return false;
        }
      }
    }
  }
}

}  // namespace gapseek
