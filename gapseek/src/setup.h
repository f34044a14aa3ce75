#pragma once

// The setup steps a single run and a jobs run share, written once: an
// input read (held, or summarised to be read again), the target it makes
// with its arguments, the Need lines, and the notes for a person before and
// after the scan. Each driver calls them in its own fixed order; a failing
// step gives its RunError and reports nothing.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_id.h"
#include "common/io_error.h"
#include "common/keyed_hash.h"
#include "common/read_file.h"
#include "gapseek/src/failure.h"
#include "gapseek/src/jobs_file.h"
#include "gapseek/src/scan/counts.h"
#include "gapseek/src/scan/target.h"

namespace gapseek {

// An I/O error of a named file, in the setup error's layout:
// "<what><quoted path>", then the record form.
[[nodiscard]] RunError io_error(std::string_view what, std::string_view path, common::IoError io);

// An input as setup read it: held whole, or only summarised, to be read
// again when a candidate needs it (input_again.h); and where its bytes go
// around the missing ones.
struct Input {
  std::uint64_t len = 0;
  std::optional<common::ByteBuffer> held;  // its bytes, when held
  Placement placement{};
  // A summarised input's parts before and after the window (placement):
  // their CRC-32s and keyed digests, and the identity of the regular file it
  // is, as it was when opened: a change while it was read shows as a change
  // when it is read again.
  crc32::Crc before_crc{0}, after_crc{0};
  common::KeyedDigest before_digest{}, after_digest{};
  InputRecord::Identity identity{};
  common::FileId id{};  // the file it was read from
};

// Where an input of input_len bytes goes around the bytes args's mode says
// are missing; the refusal of an input or a range that cannot be repaired:
// a missing start or end needs an input smaller than target_size; a range
// must be at least 1 byte, inside target_size, and its input either the
// whole file (target_size bytes) or the file with the range cut out.
[[nodiscard]] Result<Placement> place_input(const JobArgs& args, std::uint64_t input_len);

// A single run's input: read and held whole, and placed (place_input).
// Memory: the input's size.
[[nodiscard]] Result<Input> read_input(const std::string& path, const JobArgs& args);

// A jobs run's input: a regular file read as a stream, block by block
// (block: the buffer, any size from 1 byte), never held; anything else
// (a pipe, a device), which cannot be read again, held as a single run
// holds it. The same errors as read_input.
[[nodiscard]] Result<Input> summarize_input(const std::string& path, const JobArgs& args,
                                            std::span<std::uint8_t> block);

// The target a job's arguments and its input make: how many bytes are
// missing and the CRC-32 they need. Precondition: input placed for args
// (place_input), and args.input_file set when the input is neither held
// nor empty. O(log) in the lengths, and linear in a held input.
[[nodiscard]] Target make_target(JobArgs args, Input input);

// What each line of a job's is printed after: "<line>: ".
[[nodiscard]] std::string job_prefix(std::uint64_t line);

// A target as a driver reports it: the notes name target_size, the size of
// the file it repairs, and each line comes after its job's prefix
// (job_prefix: "<line>: ") in a jobs run, after nothing in a
// single run. The prefix is made when it is written, not held: a jobs
// run's list of these, one for each job, stays small.
struct ReportedTarget {
  const Target* target;
  std::uint64_t target_size;
  std::optional<std::uint64_t> line;  // the jobs file's line; nothing in a single run
};

// The Need line of each target (report.h's need_line), in order, written
// and flushed at once before the first source byte is read: the scan may
// take long. A failure of standard output is reported once for each
// target, after its prefix: once, without one, in a single run. Gives
// whether the lines were written.
[[nodiscard]] bool write_needs(std::span<const ReportedTarget> targets, std::ostream& out, std::ostream& err);

// Whether the notes for a person are written: only when standard error is
// a terminal, so that scripts see every byte as they always have.
[[nodiscard]] bool notes_wanted();

// Before the scan: the zeros note (notes.h) of each target whose missing
// bytes have the CRC-32 of as many zero bytes, each line after its
// target's prefix; then err is flushed.
void write_zeros_notes(std::span<const ReportedTarget> targets, std::ostream& err);

// After the scan: the outcome note of each target whose scan reached the
// source's end (ended[i]), from what its windows came to (counts[i]), each
// line after its prefix; then err is flushed. counts and ended: one for
// each target.
void write_outcome_notes(std::span<const ReportedTarget> targets, std::span<const CandidateCounts> counts,
                         const std::vector<bool>& ended, std::ostream& err);

}  // namespace gapseek
