#pragma once

// The check of each window the scan finds with the needed CRC-32: its
// digest, its lines on standard output, and its output file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/io_error.h"
#include "common/progress.h"
#include "common/replace_file.h"
#include "digest/digest.h"
#include "gapseek/src/scan/block.h"
#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/scan_failure.h"
#include "gapseek/src/scan/target.h"

namespace gapseek {

// The lines that report a candidate, rendered once and then given for each
// window that has its bytes: a run of one repeated byte repeats them for
// every window in it, often millions of times.
class FoundLines {
 public:
  // digest: the candidate's. target_digest: given, when it differs, the
  // lines say the candidate is skipped; of digest's algorithm. output_name:
  // quoted, the output file the candidate goes to, if it does.
  FoundLines(const digest::Digest& digest, const std::optional<digest::Digest>& target_digest,
             std::optional<std::string_view> output_name);

  // Appends prefix, "Found at <offset>, <algorithm> <digest>" ("md5",
  // "sha1" or "sha256"), then " != <target_digest>, skipping" when it is,
  // then "\n". Allocates nothing once lines has room.
  void append_found(std::string& lines, std::string_view prefix, std::uint64_t offset) const;
  // Appends prefix and "  wrote <output_name>\n", or nothing without an
  // output file: apart from the line before, because it is printed only
  // once the file has been written.
  void append_wrote(std::string& lines, std::string_view prefix) const {
    if (!wrote_.empty()) lines.append(prefix).append(wrote_);
  }

 private:
  std::string verdict_;  // what follows the offset
  std::string wrote_;
};

// The lines of the candidates of one scan, gathered and written out to
// standard output together: those of one target, or of many in the order
// the scan found them.
class FoundOutput {
 public:
  // progress, when given, is erased before any line is written.
  FoundOutput(std::ostream& out, common::Progress* progress) : out_(out), progress_(progress) {}

  // Where lines are appended; handed on by flush(), or by more() once they
  // are many.
  [[nodiscard]] std::string& lines() { return lines_; }
  // Lines were appended: past LINES_MAX bytes they are handed on without
  // waiting for a flush, so a burst of matches needs no more memory than
  // this.
  void more() {
    if (lines_.size() > LINES_MAX) write_lines();
  }
  // Fails when standard output could not be written.
  [[nodiscard]] std::optional<ScanFailure> flush();
  [[nodiscard]] common::Progress* progress() const { return progress_; }
  // Where a window is read again from the source: one buffer for all the
  // targets whose lines these are, as their candidates are checked one at
  // a time, so the memory does not grow with the targets that match.
  [[nodiscard]] std::vector<std::uint8_t>& window_buffer() { return window_buffer_; }

 private:
  static constexpr std::size_t LINES_MAX = 1 << 16;

  void write_lines();
  // Keeps the code of out_'s first failure.
  void note_out_failure(std::optional<int> code) {
    if (code && out_errno_ == 0) out_errno_ = *code;
  }

  std::ostream& out_;
  common::Progress* progress_;
  std::string lines_;
  int out_errno_ = 0;  // why out_ failed, taken when it did
  std::vector<std::uint8_t> window_buffer_;
};

// Checks the matching windows of one scan, in order: puts each among the
// input's bytes where the target places it, reports it with its digest (of the algorithm
// of target_digest, MD5 without one), and writes it to output_file unless
// target_digest rules it out. Lines are gathered and written out by
// flush(), which the scan calls before anything that may wait.
class Candidates {
 public:
  // The target's lines go to output, which the scan's targets share, each
  // line after prefix. counts, when given, are added to as windows are
  // checked.
  Candidates(const SourceFile& source, const Target& target, FoundOutput& output, std::string prefix,
             CandidateCounts* counts = nullptr);

  // entering: the window's last byte. Fails when output_file cannot be
  // written, or when a window read again from the source has changed.
  [[nodiscard]] std::optional<ScanFailure> check_candidate(std::uint64_t offset, const WindowBytes& window,
                                                           std::uint8_t entering);
  // Fails when standard output could not be written.
  [[nodiscard]] std::optional<ScanFailure> flush() { return output_->flush(); }
  // Ends the scan on a failure: the lines before it, if standard output
  // still takes them, then the failure's line on err in place of progress.
  void report(const ScanFailure& failure, std::ostream& err);

 private:
  struct Checked {
    std::uint64_t offset;
    std::optional<std::uint8_t> constant;  // the byte every position of the window holds, if one does
    FoundLines lines;                      // all of them: the wrote line only when it was written
    bool accepted;
    bool written;
  };
  void count(std::uint64_t offset, bool accepted, bool written) {
    if (!counts_) return;
    ++counts_->found;
    counts_->accepted += accepted;
    counts_->written += written;
    if (accepted) counts_->last_accepted = offset;
  }
  // The digest's state before the window, made on first use: it throws
  // std::bad_alloc as the scan's allocations do, and fails as reading an
  // input again does.
  [[nodiscard]] std::optional<ScanFailure> make_before_window();
  // The input's bytes on one side of the window (placement_of).
  enum class Side { Before, After };
  [[nodiscard]] std::span<const std::uint8_t> held_part(Side side) const;
  [[nodiscard]] bool part_empty(Side side) const;
  // The input's bytes on side hashed into ctx: held, or read again.
  [[nodiscard]] std::optional<ScanFailure> hash_input(digest::Hasher& ctx, Side side) const;
  // The window's digest and the byte it repeats, if it is one byte repeated.
  [[nodiscard]] common::Expected<std::pair<digest::Digest, std::optional<std::uint8_t>>, ScanFailure>
  digest_of(const WindowBytes& window);
  // digest: the candidate's, as reported; a window read again must match it.
  [[nodiscard]] std::optional<ScanFailure> write(const WindowBytes& window, const digest::Digest& digest);
  // The bytes of a window still in the source, read again as the file is
  // written, and hashed into ctx on the way: the last of them fail the
  // write unless the whole has digest.
  [[nodiscard]] common::ProducedRun read_again(const WindowBytes& window, const digest::Digest& digest,
                                               std::optional<digest::Hasher>& ctx);
  [[nodiscard]] ScanFailure write_failure(common::ReplaceError error) const;
  [[nodiscard]] std::optional<common::IoError> read_window(
      const WindowBytes& window, const std::function<void(std::span<const std::uint8_t>)>& use);

  const SourceFile& source_;
  const Target& target_;
  Placement placement_;
  FoundOutput* output_;
  std::string prefix_;
  CandidateCounts* counts_;
  std::string output_name_;
  digest::Algorithm algorithm_;
  // The digest's state before the window, copied for each candidate: after
  // the input's bytes before it, hashed once for all; empty for a missing
  // start, which spares each candidate OpenSSL's set-up.
  std::optional<digest::Hasher> before_window_;
  std::optional<Checked> last_;
  bool input_failed_ = false;  // the write failed reading the input again, not the source
};

}  // namespace gapseek
