// The setup steps both drivers share: the input, the target, the Need
// lines and the notes around the scan.

#include "gapseek/src/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/text.h"
#include "common/write_stream.h"
#include "crc32/crc32.h"
#include "crc32/trim.h"
#include "gapseek/src/notes.h"
#include "gapseek/src/report.h"
#include "gapseek/src/scan/input_again.h"

namespace gapseek {
namespace {

// Every line of text after prefix.
std::string prefixed(std::string_view text, std::string_view prefix) {
  // Each line keeps its own newline, and a last line without one still gets the prefix: "a\nb"
  // after "3: " becomes "3: a\n3: b". Empty text gives an empty result, with no lone prefix.
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix).append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

Result<common::Fd> open_input(const std::string& path) {
  auto file = common::open_for_reading(path);
  if (!file) return io_error("error opening input file ", path, std::move(file.error()));
  return std::move(*file);
}

RunError read_error(const std::string& path, common::IoError io) {
  return io_error("error reading input file ", path, std::move(io));
}

// The whole of file, held.
Result<Input> hold_input(const common::Fd& file, const std::string& path) {
  common::ByteBuffer bytes;
  if (auto error = common::read_to_end(file, bytes)) return read_error(path, std::move(*error));
  Input input;
  // The length is taken before bytes is moved from. No CRC-32 is computed here: make_target does
  // that for held input, once the placement is known.
  input.len = bytes.size();
  input.held = std::move(bytes);
  input.id = common::file_id(file.get());
  return input;
}

RunError plain(std::string message) { return {RunError::Plain, std::move(message), {}}; }

// A target with no line gets an empty prefix, so prefixed returns its text unchanged.
std::string prefix_of(const ReportedTarget& t) { return t.line ? job_prefix(*t.line) : std::string(); }

}  // namespace

std::string job_prefix(std::uint64_t line) { return std::to_string(line) + ": "; }

// The quoted path is appended directly, so what has to end in its own space.
RunError io_error(std::string_view what, std::string_view path, common::IoError io) {
  return {RunError::Io, std::string(what) + common::quoted(path), std::move(io)};
}

// Finds where the input's bytes lie around the missing window: those below before precede it,
// those from after_from on follow it. With the start missing, {0, 0} puts the whole input after
// the window; with the end missing, {input_len, input_len} puts it all before.
Result<Placement> place_input(const JobArgs& args, std::uint64_t input_len) {
  const std::uint64_t size = args.target_size;
  if (args.mode != Mode::MissingRange) {
    if (input_len >= size) {
      return plain("input file should be smaller than target size, " + std::to_string(input_len) +
                   " >= " + std::to_string(size));
    }
    return args.mode == Mode::MissingStart ? Placement{0, 0} : Placement{input_len, input_len};
  }
  const auto [offset, len] = args.range;
  const std::string range = std::to_string(offset) + "+" + std::to_string(len);
  if (len == 0) return plain("missing-range " + range + " is empty: nothing would be missing");
  // The test on len comes first so that size - len cannot wrap, and offset is compared with that
  // difference because offset + len could overflow. For size 100 and len 20, offset 80 passes and
  // 90 is refused.
  if (len > size || offset > size - len) {
    return plain("missing-range " + range + " ends past target size " + std::to_string(size));
  }
  // The input's length alone tells the two accepted shapes apart, and they cannot coincide because
  // len is not zero. For size 100 and range 40+20, an input of 100 bytes gives {40, 60}, its bytes
  // 40 to 59 being ignored; one of 80 bytes gives {40, 40}.
  if (input_len == size) return Placement{offset, offset + len};
  if (input_len == size - len) return Placement{offset, offset};
  return plain("input file should be " + std::to_string(size) + " bytes (the whole file) or " +
               std::to_string(size - len) + " (the file without missing-range " + range + "), not " +
               std::to_string(input_len));
}

namespace {

// input placed for args, or its refusal (place_input).
Result<Input> placed(Result<Input> input, const JobArgs& args) {
  if (!input) return input;
  auto placement = place_input(args, input->len);
  if (!placement) return std::move(placement.error());
  input->placement = *placement;
  return input;
}

}  // namespace

Result<Input> read_input(const std::string& path, const JobArgs& args) {
  auto file = open_input(path);
  if (!file) return std::move(file.error());
  return placed(hold_input(*file, path), args);  // closed before anything is reported
}

// Reads the input once through block and keeps a CRC-32 and a digest of each part instead of the
// bytes. block must not be empty, since a read of zero bytes is taken as the end of the file.
Result<Input> summarize_input(const std::string& path, const JobArgs& args, std::span<std::uint8_t> block) {
  auto file = open_input(path);
  if (!file) return std::move(file.error());
  struct stat st;
  const bool stated = ::fstat(file->get(), &st) == 0;
  // What is not a regular file, such as a pipe, may not give its bytes a second time, so it is
  // held whole instead of being recorded for a later read.
  if (stated && !S_ISREG(st.st_mode)) return placed(hold_input(*file, path), args);
  // Where the parts meet, before the length is known: a range's from the
  // size the file has now, which the length read must then confirm.
  Placement cuts{0, 0};
  // The end of the input is not known yet, so the cut is put beyond any offset and every byte read
  // counts as before the window.
  if (args.mode == Mode::MissingEnd) cuts = {UINT64_MAX, UINT64_MAX};
  if (args.mode == Mode::MissingRange) {
    auto placed = place_input(args, stated ? static_cast<std::uint64_t>(st.st_size) : 0);
    if (!placed) return std::move(placed.error());
    cuts = *placed;
  }
  Input input;
  common::KeyedHasher before_hash, after_hash;
  for (;;) {
    const auto fill = common::read_ready(*file, block);
    const auto bytes = block.first(fill.got);
    // The offset of this block's first byte. One block can feed both parts: with cuts {40, 60} and
    // 32 bytes read at 32, the first 8 go to before, the last 4 to after, and the 20 between to
    // neither.
    const std::uint64_t at = input.len;
    if (at < cuts.before) {
      const auto part =
          bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(cuts.before - at, fill.got)));
      input.before_crc = crc32::extend(input.before_crc, part);
      before_hash.update(part);
    }
    if (at + fill.got > cuts.after_from) {
      const auto part =
          bytes.subspan(static_cast<std::size_t>(cuts.after_from > at ? cuts.after_from - at : 0));
      input.after_crc = crc32::extend(input.after_crc, part);
      after_hash.update(part);
    }
    input.len += fill.got;
    // A short read does not end the loop; only an error or a read of zero bytes does.
    if (fill.error) return read_error(path, std::move(*fill.error));
    if (fill.got == 0) break;
  }
  // The length actually read decides here, not the one fstat gave, so an input of the wrong size
  // is refused in every mode.
  auto placement = place_input(args, input.len);
  if (!placement) return std::move(placement.error());
  // A file that changed its length while it was read may have changed its
  // shape too: a range's parts were split for the length it had.
  if (args.mode == Mode::MissingRange && *placement != cuts) return read_error(path, input_changed());
  input.placement = *placement;
  input.before_digest = before_hash.digest();
  input.after_digest = after_hash.digest();
  input.id = common::file_id(file->get());
  if (stated) input.identity = input_identity(st);
  return input;
}

// Expects input placed by place_input for these same args, which keeps the subtractions below from
// wrapping. For target size 100 and an 80-byte input placed at {40, 40}, after_len is 40 and
// missing_len is 100 - 40 - 40 = 20.
Target make_target(JobArgs args, Input input) {
  const Placement at = input.placement;
  const std::uint64_t after_len = input.len - at.after_from;
  const std::uint64_t missing_len = args.target_size - at.before - after_len;
  crc32::Crc before_crc = input.before_crc, after_crc = input.after_crc;
  // Held input arrives without part CRCs, so they are computed here, before its bytes are moved
  // into the target below.
  if (input.held) {
    const std::span<const std::uint8_t> held(*input.held);
    before_crc = crc32::extend(crc32::Crc{0}, held.first(static_cast<std::size_t>(at.before)));
    after_crc = crc32::extend(crc32::Crc{0}, held.subspan(static_cast<std::size_t>(at.after_from)));
  }
  // The repaired file is before || window || after. Backward from its
  // CRC-32 over the bytes after the window: the CRC-32 of before || window;
  // then forward over before: the window's own.
  const std::uint32_t through_window =
      crc32::prefix_crc(static_cast<std::uint32_t>(after_crc), after_len, args.target_crc);
  const std::uint32_t needed_crc = crc32::suffix_crc(static_cast<std::uint32_t>(before_crc), at.before,
                                                     at.before + missing_len, through_window);
  Target target{
      args.mode, {}, missing_len, crc32::Crc{needed_crc}, args.target_digest, std::move(args.output_file),
      input.id};
  target.placement = at;
  if (input.held) {
    target.input = std::move(*input.held);
  } else if (input.len != 0) {
    // Input that was not held is recorded by path, length and a digest for each part, to be read
    // again. An empty one has nothing to read again and gets no record.
    target.input_again = InputRecord{*args.input_file,
                                     input.len,
                                     {0, at.before, input.before_digest},
                                     {at.after_from, input.len, input.after_digest},
                                     input.identity};
  }
  return target;
}

// The lines of all targets go out in a single write. If it fails, the failure is reported once for
// each target under its own prefix, and the result is false.
bool write_needs(std::span<const ReportedTarget> targets, std::ostream& out, std::ostream& err) {
  std::string needs;
  for (const ReportedTarget& t : targets) {
    const Target& target = *t.target;
    std::optional<std::uint64_t> at;
    // Only a missing range has an offset to print; for the other modes at stays empty.
    if (target.mode == Mode::MissingRange) at = placement_of(target).before;
    needs +=
        prefixed(need_line(target.missing_len, at, target.needed_crc, target.target_digest), prefix_of(t));
  }
  if (auto code = common::write_and_flush(out, needs)) {
    for (const ReportedTarget& t : targets) report_scan_failure(stdout_failure(*code), err, prefix_of(t));
    return false;
  }
  return true;
}

bool notes_wanted() { return ::isatty(STDERR_FILENO) == 1; }

void write_zeros_notes(std::span<const ReportedTarget> targets, std::ostream& err) {
  std::string notes;
  for (const ReportedTarget& t : targets) {
    const Target& target = *t.target;
    // True when missing_len zero bytes would have the CRC-32 the window needs. That shows zeros
    // fit the checksum, not that the window held them.
    if (crc32::extend_by_zeros(crc32::Crc{0}, target.missing_len) == target.needed_crc) {
      notes += prefixed(zeros_note(target.mode, target.missing_len, t.target_size, target.placement),
                        prefix_of(t));
    }
  }
  err << notes << std::flush;
}

// counts and ended run parallel to targets, so both need an entry for each one.
void write_outcome_notes(std::span<const ReportedTarget> targets, std::span<const CandidateCounts> counts,
                         const std::vector<bool>& ended, std::ostream& err) {
  std::string notes;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // A target whose ended flag is false gets no outcome note.
    if (!ended[i]) continue;
    const Target& target = *targets[i].target;
    std::optional<std::string> output_name;
    if (target.output_file) output_name = common::quoted(*target.output_file);
    notes += prefixed(
        with_skipped_note(outcome_note(counts[i], target.mode, target.target_digest.has_value(), output_name),
                          counts[i].skipped),
        prefix_of(targets[i]));
  }
  err << notes << std::flush;
}

}  // namespace gapseek
