#pragma once

// What a scan works on: the source it reads, and the targets it repairs
// from it. Plain records, below every module that uses them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/file_id.h"
#include "common/keyed_hash.h"
#include "common/read_file.h"
#include "crc32/crc32.h"
#include "digest/digest.h"

namespace gapseek {

enum class Mode { MissingStart, MissingEnd, MissingRange };

// The bytes a MissingRange target lacks: len bytes at offset of the
// complete file.
struct MissingRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

// Where the missing bytes go among the input's: the repaired file is the
// input's first `before` bytes, the window, then the input's bytes from
// `after_from` to its end. A missing start: 0 and 0; a missing end: the
// input's length twice; a missing range at offset O, of length L: O and O
// for an input with the range cut out, O and O + L for a whole input whose
// bytes there are unknown (and ignored).
struct Placement {
  std::uint64_t before = 0;
  std::uint64_t after_from = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The source as the run opened it, before the scan reads a byte of it.
struct SourceFile {
  explicit SourceFile(common::Fd file, std::string path) : file(std::move(file)), path(std::move(path)) {}

  common::Fd file;
  std::string path;  // as given, for messages
};

// What setup learned of an input it did not keep, when many jobs run at
// once: it is read again when a candidate needs it (input_again.h).
struct InputRecord {
  // Which file setup read, and as it was then: the file opened to read it
  // again must be that one regular file, unchanged (another file by the
  // same name, such as a FIFO, would wait for a writer for ever).
  struct Identity {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  // The bytes [from, to) of the input, and their keyed digest
  // (common/keyed_hash.h): the part before the window or after it.
  struct Part {
    std::uint64_t from = 0, to = 0;
    common::KeyedDigest digest{};
    [[nodiscard]] std::uint64_t len() const { return to - from; }
  };

  std::string path;
  std::uint64_t len;
  Part before, after;  // as Placement places them
  Identity identity{};
};

// A damaged copy to repair: what it holds, what it lacks, and how a repair
// is checked and where it goes.
struct Target {
  Mode mode;
  common::ByteBuffer input;   // empty when input_again is set
  std::uint64_t missing_len;  // >= 1
  crc32::Crc needed_crc;
  std::optional<digest::Digest> target_digest;  // also says the algorithm; MD5 without one
  std::optional<std::string> output_file;
  common::FileId input_id{};                 // the file input was read from, never to be written in place
  std::optional<InputRecord> input_again{};  // set: the input is not held, but read again
  Placement placement{};  // a MissingRange's: the other modes' follows from the input (placement_of)
};

// Where target puts the window among its input's bytes.
[[nodiscard]] inline Placement placement_of(const Target& target) {
  const std::uint64_t len = target.input_again ? target.input_again->len : target.input.size();
  switch (target.mode) {
    case Mode::MissingStart: return {0, 0};
    case Mode::MissingEnd: return {len, len};
    case Mode::MissingRange: break;
  }
  return target.placement;
}

// A target of the scan, and what each of its lines is printed after: ""
// for a single run, "<line>: " for a line of a jobs file.
struct ScanTarget {
  std::string prefix;
  Target target;
};

// Everything the scan needs; it owns it from the hand-over on.
struct GapJob {
  SourceFile source;
  Target target;
};

}  // namespace gapseek
