// The check of each matching window: its digest, its line, its output file.

#include "gapseek/src/candidates.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "common/replace_file.h"
#include "common/text.h"
#include "common/write_stream.h"
#include "crc32/crc32.h"
#include "gapseek/src/report.h"
#include "gapseek/src/tuning.h"

namespace gapseek {

FoundLines::FoundLines(const digest::Digest& digest, const std::optional<digest::Digest>& target_digest,
                       std::optional<std::string_view> output_name)
    : verdict_(digest::verdict(digest, target_digest) + '\n') {
  if (output_name) wrote_.append("  wrote ").append(*output_name).append("\n");
}

void FoundLines::append_found(std::string& lines, std::uint64_t offset) const {
  // Built on the stack and appended in one piece: a run of one repeated
  // byte gives a line for every position in it.
  static constexpr std::string_view FOUND_AT = "Found at ";
  char start[FOUND_AT.size() + 20];
  FOUND_AT.copy(start, FOUND_AT.size());
  const auto end = std::to_chars(start + FOUND_AT.size(), start + sizeof start, offset).ptr;
  // Room for the whole line first: memory that runs out leaves no part of
  // one behind, to be written out with the lines before the failure's.
  lines.reserve(lines.size() + static_cast<std::size_t>(end - start) + verdict_.size());
  lines.append(start, end).append(verdict_);
}

Candidates::Candidates(const SourceFile& source, const Target& target, std::ostream& out,
                       common::Progress* progress, CandidateCounts* counts)
    : source_(source),
      target_(target),
      out_(out),
      progress_(progress),
      counts_(counts),
      source_name_(common::quoted(source.path)),
      output_name_(target.output_file ? common::quoted(*target.output_file) : ""),
      algorithm_(target.target_digest ? target.target_digest->algorithm() : digest::Algorithm::Md5) {}

void Candidates::write_lines() {
  if (!lines_.empty() && out_) {
    if (progress_) progress_->erase();
    // Flushed at once: what reaches the terminal always ends with a whole
    // line, so a progress line drawn next never lands inside one.
    note_out_failure(common::write_and_flush(out_, lines_));
  }
  lines_.clear();
}

std::optional<ScanFailure> Candidates::flush() {
  write_lines();
  note_out_failure(common::write_and_flush(out_, {}));
  if (out_) return std::nullopt;
  return stdout_failure(out_errno_);
}

void Candidates::report(const ScanFailure& failure, std::ostream& err) {
  (void)flush();
  if (progress_) progress_->erase();
  report_scan_failure(failure, err);
}

std::optional<common::IoError> Candidates::read_window(
    const WindowBytes& window, const std::function<void(std::span<const std::uint8_t>)>& use) {
  if (!window.in_source) {
    for (const auto piece : window.pieces) {
      if (!piece.empty()) use(piece);
    }
    return std::nullopt;
  }
  block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window.len, SOURCE_BUFFER_SIZE)));
  crc32::Crc crc{0};
  for (std::uint64_t at = 0; at < window.len;) {
    const auto out = std::span(block_).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(window.len - at, block_.size())));
    if (auto error = common::pread_exact(source_.file, out, window.source_offset + at)) return error;
    crc = crc32::extend(crc, out);
    use(out);
    at += out.size();
  }
  if (crc != target_.needed_crc) return source_changed();
  return std::nullopt;
}

const digest::Hasher& Candidates::before_window() {
  if (!before_window_) {
    before_window_.emplace(algorithm_);
    // Every candidate starts with the input: hash it once.
    if (target_.mode == Mode::MissingEnd) before_window_->update(target_.input);
  }
  return *before_window_;
}

common::Expected<std::pair<digest::Digest, std::optional<std::uint8_t>>, ScanFailure> Candidates::digest_of(
    const WindowBytes& window) {
  digest::Hasher ctx = before_window();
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
    return ScanFailure{"Error reading source_file " + source_name_, std::move(*error)};
  }
  if (target_.mode == Mode::MissingStart) ctx.update(target_.input);
  return std::pair{std::move(ctx).finish(), constant};
}

common::ProducedRun Candidates::read_again(const WindowBytes& window, const digest::Digest& digest,
                                           std::optional<digest::Hasher>& ctx) {
  return {window.len, [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<common::IoError> {
            // Nothing may be thrown through the writing of the file: memory
            // that runs out here is a failure to produce its bytes.
            try {
              if (at == 0) ctx = before_window();
              if (auto error = common::pread_exact(source_.file, out, window.source_offset + at))
                return error;
              ctx->update(out);
              if (at + out.size() < window.len) return std::nullopt;
              if (target_.mode == Mode::MissingStart) ctx->update(target_.input);
              if (std::move(*ctx).finish() != digest) return source_changed();
              return std::nullopt;
            } catch (const std::bad_alloc&) {
              return common::out_of_memory();
            }
          }};
}

ScanFailure Candidates::write_failure(common::ReplaceError error) const {
  ScanFailure failure{error.stage == common::ReplaceError::Produce
                          ? "Error reading source_file " + source_name_
                          : "Error writing output_file " + output_name_,
                      std::move(error.io)};
  if (error.left_incomplete) {
    failure.aftermath = "Error: output_file " + output_name_ + " is left incomplete: it was written in place";
  }
  return failure;
}

std::optional<ScanFailure> Candidates::write(const WindowBytes& window, const digest::Digest& digest) {
  std::vector<common::FilePiece> pieces;
  if (target_.mode == Mode::MissingEnd) pieces.emplace_back(std::span<const std::uint8_t>(target_.input));
  // The digest of the bytes as they are written, when they are read again.
  std::optional<digest::Hasher> ctx;
  if (window.in_source) {
    // Read again as the file is written, and hashed again on the way: the
    // file is published only if it is the candidate whose digest was
    // reported, so a source changed since (four bytes keep a CRC-32) never
    // puts other bytes under that digest. (A file written in place has its
    // bytes made once more before it is, and a stream gets them as read.)
    pieces.emplace_back(read_again(window, digest, ctx));
  } else {
    for (const auto piece : window.pieces) pieces.emplace_back(piece);
  }
  if (target_.mode == Mode::MissingStart) pieces.emplace_back(std::span<const std::uint8_t>(target_.input));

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
    last_->lines.append_found(lines_, offset);
    last_->lines.append_wrote(lines_);
    count(last_->accepted, last_->written);
    if (lines_.size() > LINES_MAX) write_lines();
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
  lines.append_found(lines_, offset);
  if (writes) {
    if (auto failure = flush()) return failure;
    if (auto failure = write(window, candidate_digest)) return failure;
    lines.append_wrote(lines_);
  }
  last_ = Checked{offset, constant, std::move(lines), accepted, writes};
  count(accepted, writes);
  if (lines_.size() > LINES_MAX) write_lines();
  return std::nullopt;
}

}  // namespace gapseek
