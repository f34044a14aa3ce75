/*
 * Puts the notes together from counts, sizes and the mode, as strings handed back to the caller;
 * nothing is printed here. Each finished note is one line ending in a newline, whichever branch
 * builds it. The outcome text is chosen from the counts in turn: nothing found, found but none
 * accepted, then some accepted. The sentence on skipped stretches is added afterwards to a
 * finished note, so it has to go in ahead of that newline.
 */
#include "gapseek/src/notes.h"

namespace gapseek {
namespace {

std::string windows(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " window" : " windows"); }

// What else may be wrong when the bytes are not found.
std::string other_cause(Mode mode) {
  // A range names its own position, so that position is what to doubt; the other two modes point
  // to each other.
  if (mode == Mode::MissingRange) return "or the range may not be where the bytes were lost.";
  return std::string("or the input may lack its other end: try ") +
         (mode == Mode::MissingEnd ? "missing-start" : "missing-end") + ".";
}

}  // namespace

std::string zeros_note(Mode mode, std::uint64_t missing_len, std::uint64_t target_size, Placement placement) {
  const std::string n = std::to_string(missing_len);
  std::string note = "Note: the missing bytes have the CRC-32 of " + n +
                     " zero bytes, so they may be all zeros, and every run of at least " + n +
                     " zero bytes in the source will match.";
  if (mode == Mode::MissingEnd) {
    // truncate fills the part it adds with zero bytes, so growing the copy to target_size supplies
    // the missing ones.
    note += " If they are zeros, a copy of the input extended with `truncate -s " +
            std::to_string(target_size) + " FILE` is the repaired file.";
  } else if (mode == Mode::MissingRange) {
    const std::string at = std::to_string(placement.before);
    // Equal positions mean the input has the gap cut out, so zeros are inserted: {32, 32} gives
    // "put in at 32". With {32, 48} the input still holds 16 bytes there, to be overwritten.
    note += placement.after_from == placement.before
                ? " If they are zeros, the repaired file is the input with " + n + " zero bytes put in at " +
                      at + "."
                : " If they are zeros, the repaired file is the input with its " + n + " bytes at " + at +
                      " zeroed.";
  } else {
    note += " If they are zeros, the repaired file is " + n + " zero bytes followed by the input.";
  }
  return note + "\n";
}

std::string outcome_note(const CandidateCounts& counts, Mode mode, bool digest_given,
                         const std::optional<std::string>& output_name) {
  const std::string reasons =
      " The missing part may not be in this source, or not in one piece there (a file "
      "fragmented, compressed or encrypted inside an image), " +
      other_cause(mode) + "\n";
  if (counts.found == 0) return "Note: no window of the source has the needed CRC-32." + reasons;
  const std::string found =
      "Note: " + windows(counts.found) + (counts.found == 1 ? " has" : " have") + " the needed CRC-32";
  if (counts.accepted == 0) {
    return found + ", but none has the target digest: chance matches, not the missing part." + reasons;
  }
  std::string note = found;
  // Without a digest the CRC-32 is the one test there is to report, so no second count is given.
  if (digest_given) note += ", " + std::to_string(counts.accepted) + " of them the target digest";
  if (counts.written != 0 && output_name) {
    note += "; " + *output_name + " holds the last " + (digest_given ? "of those." : "one.");
  } else {
    note += "; name an output_file to write " + std::string(counts.accepted == 1 ? "it." : "them.");
  }
  if (!digest_given && counts.found > 1) note += " A target_md5 (MD5, SHA-1 or SHA-256) tells them apart.";
  return note + "\n";
}

std::string with_skipped_note(std::string note, std::uint64_t stretches) {
  if (stretches == 0) return note;
  const std::string sentence =
      stretches == 1
          ? " 1 stretch of the source could not be read and was skipped: no window over it was tested."
          : " " + std::to_string(stretches) +
                " stretches of the source could not be read and were skipped: no window over them was "
                "tested.";
  // The sentence brings its own leading space; a note without a final newline gets it at the very
  // end.
  note.insert(note.ends_with('\n') ? note.size() - 1 : note.size(), sentence);
  return note;
}

}  // namespace gapseek
