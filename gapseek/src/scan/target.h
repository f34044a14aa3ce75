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

enum class Mode { MissingStart, MissingEnd };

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

  std::string path;
  std::uint64_t len;
  common::KeyedDigest digest;  // of its bytes (common/keyed_hash.h)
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
};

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
