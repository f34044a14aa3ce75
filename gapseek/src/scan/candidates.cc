// The check of each matching window: its digest, its line, its output file.

#include "gapseek/src/scan/candidates.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "common/check.h"
#include "common/keyed_hash.h"
#include "common/replace_file.h"
#include "common/text.h"
#include "common/write_stream.h"
#include "crc32/crc32.h"
#include "gapseek/src/scan/input_again.h"
#include "gapseek/src/scan/scan_failure.h"
#include "gapseek/src/scan/tuning.h"

namespace gapseek {

FoundLines::FoundLines(const digest::Digest& digest, const std::optional<digest::Digest>& target_digest,
                       std::optional<std::string_view> output_name)
    : verdict_(digest::verdict(digest, target_digest) + '\n') {
  if (output_name) wrote_.append("  wrote ").append(*output_name).append("\n");
}

void FoundLines::append_found(std::string& lines, std::string_view prefix, std::uint64_t offset) const {
  // Built on the stack and appended in one piece: a run of one repeated
  // byte gives a line for every position in it.
  static constexpr std::string_view FOUND_AT = "Found at ";
  char start[FOUND_AT.size() + 20];
  FOUND_AT.copy(start, FOUND_AT.size());
  const auto end = std::to_chars(start + FOUND_AT.size(), start + sizeof start, offset).ptr;
  // Room for the whole line first: memory that runs out leaves no part of
  // one behind, to be written out with the lines before the failure's.
  lines.reserve(lines.size() + prefix.size() + static_cast<std::size_t>(end - start) + verdict_.size());
  lines.append(prefix).append(start, end).append(verdict_);
}

void FoundOutput::write_lines() {
  if (!lines_.empty() && out_) {
    if (progress_) progress_->erase();
    // Flushed at once: what reaches the terminal always ends with a whole
    // line, so a progress line drawn next never lands inside one.
    note_out_failure(common::write_and_flush(out_, lines_));
  }
  lines_.clear();
}

std::optional<ScanFailure> FoundOutput::flush() {
  write_lines();
  note_out_failure(common::write_and_flush(out_, {}));
  if (out_) return std::nullopt;
  return stdout_failure(out_errno_);
}

Candidates::Candidates(const SourceFile& source, const Target& target, FoundOutput& output,
                       std::string prefix, CandidateCounts* counts)
    : source_(source),
      target_(target),
      placement_(placement_of(target)),
      output_(&output),
      prefix_(std::move(prefix)),
      counts_(counts),
      output_name_(target.output_file ? common::quoted(*target.output_file) : ""),
      algorithm_(target.target_digest ? target.target_digest->algorithm() : digest::Algorithm::Md5) {}

void Candidates::report(const ScanFailure& failure, std::ostream& err) {
  (void)flush();
  if (auto* progress = output_->progress()) progress->erase();
  report_scan_failure(failure, err, prefix_);
}

std::optional<common::IoError> Candidates::read_window(
    const WindowBytes& window, const std::function<void(std::span<const std::uint8_t>)>& use) {
  if (!window.in_source) {
    for (const auto piece : window.pieces) {
      if (!piece.empty()) use(piece);
    }
    return std::nullopt;
  }
  const std::uint64_t start = window.source_offset, end = start + window.len;
  // The bytes are held against what the scan saw of them, where it saw
  // them: by their keyed digests, range by range, the bytes of the ranges
  // outside the window read too; or as the one byte it saw repeated.
  const SeenBytes* seen = window.seen.get();
  const bool by_ranges = seen && !seen->constant;
  std::vector<SeenBytes::Range> whole{{start, end, {}}};
  const std::span<const SeenBytes::Range> ranges = by_ranges ? std::span(seen->ranges) : std::span(whole);
  if (by_ranges) {
    common::check(ranges.front().start <= start && ranges.back().end >= end,
                  "what the scan saw covers the window read again");
  }
  // Read in pieces as long as what is read allows: the ranges around a
  // short window may be much longer than it.
  std::vector<std::uint8_t>& block = output_->window_buffer();
  const auto block_len = static_cast<std::size_t>(
      std::min<std::uint64_t>(ranges.back().end - ranges.front().start, SOURCE_BUFFER_SIZE));
  if (block.size() < block_len) block.resize(block_len);
  crc32::Crc crc{0};
  common::KeyedHasher hash;
  for (const SeenBytes::Range& range : ranges) {
    if (range.end <= start || range.start >= end) continue;
    if (by_ranges) hash.reset();
    for (std::uint64_t at = by_ranges ? range.start : start; at < range.end;) {
      const auto out = std::span(block).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(range.end - at, block_len)));
      if (auto error = common::pread_exact(source_.file, out, at)) return error;
      if (by_ranges) hash.update(out);
      // The part of these bytes in the window.
      const std::uint64_t from = std::max(at, start), to = std::min(at + out.size(), end);
      if (from < to) {
        const auto part = std::span<const std::uint8_t>(out).subspan(static_cast<std::size_t>(from - at),
                                                                     static_cast<std::size_t>(to - from));
        if (seen && seen->constant &&
            std::find_if(part.begin(), part.end(),
                         [c = *seen->constant](std::uint8_t b) { return b != c; }) != part.end()) {
          return source_changed();
        }
        crc = crc32::extend(crc, part);
        use(part);
      }
      at += out.size();
    }
    if (by_ranges && hash.digest() != range.digest) return source_changed();
  }
  if (crc != target_.needed_crc) return source_changed();
  return std::nullopt;
}

std::span<const std::uint8_t> Candidates::held_part(Side side) const {
  const std::span<const std::uint8_t> input(target_.input);
  return side == Side::Before ? input.first(static_cast<std::size_t>(placement_.before))
                              : input.subspan(static_cast<std::size_t>(placement_.after_from));
}

bool Candidates::part_empty(Side side) const {
  if (target_.input_again) {
    return (side == Side::Before ? target_.input_again->before : target_.input_again->after).len() == 0;
  }
  return held_part(side).empty();
}

std::optional<ScanFailure> Candidates::hash_input(digest::Hasher& ctx, Side side) const {
  if (!target_.input_again) {
    ctx.update(held_part(side));
    return std::nullopt;
  }
  const InputRecord& input = *target_.input_again;
  const InputRecord::Part& part = side == Side::Before ? input.before : input.after;
  if (auto error =
          read_input_again(input, part, [&](std::span<const std::uint8_t> bytes) { ctx.update(bytes); })) {
    return ScanFailure{"Error reading input file " + common::quoted(input.path), std::move(*error)};
  }
  return std::nullopt;
}

std::optional<ScanFailure> Candidates::make_before_window() {
  if (before_window_) return std::nullopt;
  digest::Hasher ctx(algorithm_);
  // Every candidate starts with the input's bytes before the window: they
  // are hashed once.
  if (!part_empty(Side::Before)) {
    if (auto failure = hash_input(ctx, Side::Before)) return failure;
  }
  before_window_.emplace(std::move(ctx));
  return std::nullopt;
}

common::Expected<std::pair<digest::Digest, std::optional<std::uint8_t>>, ScanFailure> Candidates::digest_of(
    const WindowBytes& window) {
  if (auto failure = make_before_window()) return std::move(*failure);
  digest::Hasher ctx = *before_window_;
  bool seen = false;
  std::optional<std::uint8_t> constant;
  const auto use = [&](std::span<const std::uint8_t> bytes) {
    ctx.update(bytes);
    if (!seen) {
      seen = true;
      constant = bytes[0];
    }
    if (constant && std::find_if(bytes.begin(), bytes.end(),
                                 [c = *constant](std::uint8_t b) { return b != c; }) != bytes.end()) {
      constant.reset();
    }
  };
  if (auto error = read_window(window, use)) {
    return read_failure(source_, std::move(*error));
  }
  if (!part_empty(Side::After)) {
    if (auto failure = hash_input(ctx, Side::After)) return std::move(*failure);
  }
  return std::pair{std::move(ctx).finish(), constant};
}

common::ProducedRun Candidates::read_again(const WindowBytes& window, const digest::Digest& digest,
                                           std::optional<digest::Hasher>& ctx) {
  return {window.len, [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<common::IoError> {
            // Nothing may be thrown through the writing of the file: memory
            // that runs out here is a failure to produce its bytes.
            try {
              if (at == 0) ctx = *before_window_;
              if (auto error = common::pread_exact(source_.file, out, window.source_offset + at))
                return error;
              ctx->update(out);
              if (at + out.size() < window.len) return std::nullopt;
              // The input after the window, read again where it is not
              // held, is checked by its own piece of the file as well.
              if (!part_empty(Side::After)) {
                if (auto failure = hash_input(*ctx, Side::After)) {
                  input_failed_ = target_.input_again.has_value();
                  return std::move(failure->io);
                }
              }
              if (std::move(*ctx).finish() != digest) return source_changed();
              return std::nullopt;
            } catch (const std::bad_alloc&) {
              return common::out_of_memory();
            }
          }};
}

ScanFailure Candidates::write_failure(common::ReplaceError error) const {
  ScanFailure failure{"Error writing output_file " + output_name_, std::move(error.io)};
  if (error.stage == common::ReplaceError::Produce) {
    failure = input_failed_
                  ? ScanFailure{"Error reading input file " + common::quoted(target_.input_again->path),
                                std::move(failure.io)}
                  : read_failure(source_, std::move(failure.io));
  }
  if (error.left_incomplete) {
    failure.aftermath = "Error: output_file " + output_name_ + " is left incomplete: it was written in place";
  }
  return failure;
}

std::optional<ScanFailure> Candidates::write(const WindowBytes& window, const digest::Digest& digest) {
  input_failed_ = false;
  // An input not held is read again as the file is written.
  std::optional<common::Fd> input_file;
  if (target_.input_again) {
    auto file = open_input_again(*target_.input_again);
    if (!file) {
      return ScanFailure{"Error reading input file " + common::quoted(target_.input_again->path),
                         std::move(file.error())};
    }
    input_file.emplace(std::move(*file));
  }
  const auto add_input = [&](std::vector<common::FilePiece>& pieces, Side side) {
    if (part_empty(side)) return;
    if (input_file) {
      const InputRecord& input = *target_.input_again;
      pieces.emplace_back(gapseek::input_piece(side == Side::Before ? input.before : input.after, *input_file,
                                               input_failed_));
    } else {
      pieces.emplace_back(held_part(side));
    }
  };
  std::vector<common::FilePiece> pieces;
  add_input(pieces, Side::Before);
  // The digest of the bytes as they are written, when they are read again.
  std::optional<digest::Hasher> ctx;
  if (window.in_source) {
    // Read again as the file is written, and hashed again on the way: the
    // file is published only if it is the candidate whose digest was
    // reported, so a source changed since (four bytes keep a CRC-32) never
    // puts other bytes under that digest. (A file written in place has its
    // bytes made and checked once, into a copy it is written from, and a
    // stream gets them as read.)
    pieces.emplace_back(read_again(window, digest, ctx));
  } else {
    for (const auto piece : window.pieces) pieces.emplace_back(piece);
  }
  add_input(pieces, Side::After);

  const common::FileId inputs[] = {target_.input_id, common::file_id(source_.file.get())};
  if (auto error = common::replace_file(*target_.output_file, pieces, inputs))
    return write_failure(std::move(*error));
  return std::nullopt;
}

std::optional<ScanFailure> Candidates::check_candidate(std::uint64_t offset, const WindowBytes& window,
                                                       std::uint8_t entering) {
  // In a run of one repeated byte every window is the same: the one before,
  // when it was a run of this byte, gives the lines, and the output file
  // already holds the candidate if it was written. (Two windows of one
  // length that differ only in their last byte never share a CRC, so for a
  // match after a matching run the entering byte is the run's anyway.)
  if (last_ && last_->offset + 1 == offset && last_->constant == entering) {
    last_->offset = offset;
    last_->lines.append_found(output_->lines(), prefix_, offset);
    last_->lines.append_wrote(output_->lines(), prefix_);
    count(offset, last_->accepted, last_->written);
    output_->more();
    return std::nullopt;
  }

  if (window.in_source && window.len >= SOURCE_BUFFER_SIZE) {  // reading it again takes a while
    if (auto failure = flush()) return failure;
  }
  auto digest = digest_of(window);
  if (!digest) return std::move(digest.error());
  const auto& [candidate_digest, constant] = *digest;
  const bool accepted = !target_.target_digest || *target_.target_digest == candidate_digest;
  const bool writes = target_.output_file && accepted;
  FoundLines lines(candidate_digest, target_.target_digest,
                   writes ? std::optional<std::string_view>(output_name_) : std::nullopt);
  lines.append_found(output_->lines(), prefix_, offset);
  if (writes) {
    if (auto failure = flush()) return failure;
    if (auto failure = write(window, candidate_digest)) return failure;
    lines.append_wrote(output_->lines(), prefix_);
  }
  last_ = Checked{offset, constant, std::move(lines), accepted, writes};
  count(offset, accepted, writes);
  output_->more();
  return std::nullopt;
}

}  // namespace gapseek
