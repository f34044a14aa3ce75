#pragma once

// Replacing an output file whole, safely: see replace_file below.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <sys/stat.h>

#include "common/expected.h"
#include "common/file_id.h"
#include "common/io_error.h"
#include "common/read_file.h"

namespace common {

// Why replace_file failed: opening (or creating) the file, writing it, or
// producing a ProducedRun's or a CopiedRange's bytes.
struct ReplaceError {
  enum Stage { Open, Write, Produce };
  Stage stage;
  IoError io;
  // The destination itself was being written (in place, or a device) and
  // holds neither what it held nor the new bytes.
  bool left_incomplete = false;
};

// A run of len zero bytes in a file's contents, never held in memory. In a
// regular file it becomes a hole: it reads back as zeros and takes no space.
struct ZeroRun {
  std::uint64_t len;
};

// len bytes that are not in memory, produced a block at a time while the
// file is written: fill(at, out) puts the piece's bytes [at, at + out.size())
// into out, or says why it could not.
struct ProducedRun {
  std::uint64_t len;
  std::function<std::optional<IoError>(std::uint64_t at, std::span<std::uint8_t> out)> fill;
};

// len bytes of an open file from offset, read as the file is written. Its
// holes are not read, and stay holes where the written file can have them.
// check sees what is copied, in order: each block of data as read (zeros
// 0), each hole as its count of zero bytes (data empty); it may refuse what
// it saw (the file changed since its bytes were vouched for), and so may a
// read that fails: the copy fails as producing its bytes does.
struct CopiedRange {
  const Fd* file;
  std::uint64_t offset;
  std::uint64_t len;
  std::function<std::optional<IoError>(std::span<const std::uint8_t> data, std::uint64_t zeros)> check;
};

// One piece of a file's contents.
using FilePiece = std::variant<std::span<const std::uint8_t>, ZeroRun, ProducedRun, CopiedRange>;

// Makes path hold exactly the concatenation of pieces.
//
// The path is followed one component at a time from a directory held open,
// symbolic links included, and every later step (create, link, rename,
// unlink) works in the destination's directory as it was opened, so that
// nothing renamed or replaced on the way during the run can redirect it. In
// a sticky directory that everyone may write, a link is followed only when
// it belongs to the effective user or the directory's owner, and an
// existing regular file is written only when one of them owns it: the
// kernel's protections for such directories, applied whatever the system's
// settings, so another user cannot steer the write with what they plant
// there. Refused: Open with EACCES.
//
// A path that names a regular file or nothing yet is never left half
// written: the bytes go to a new file beside the destination, unnamed until
// complete where the file system allows (O_TMPFILE), which is flushed to
// disk, named and renamed over it only when complete. On failure nothing of
// it is left and the destination keeps what it held. An existing
// destination keeps its permission bits, and its owner and group where the
// process may set them (if not, the set-user-ID and set-group-ID bits go).
// A destination that exists and is not a regular file (a device, a FIFO, a
// directory, a pipe named through /proc/self/fd) is opened and written
// directly; so is a file that may be written in a directory that may not be
// added to, after its space is reserved and the file-size limit checked.
// What a direct open would refuse (a read-only file, a loop of links) is
// refused, and the error reported is the one a direct open or write would
// give; a rename over the destination that is refused is an Open failure.
//
// A write to the destination itself cannot be undone halfway. So it is
// written only from bytes already made and checked: every piece is made
// once, into a copy (in memory up to 64 MiB, else in an unnamed file in
// $TMPDIR or /tmp), and a producer or a check that fails there, or a copy
// that cannot be made, leaves the destination as it was. Then only a crash
// or a failure to write it (or to read the copy back) leaves it
// incomplete. A regular file or a block device that would be written so
// is refused (Open, PermissionDenied, nothing changed) when it is one of
// inputs, the files the run reads its bytes from: the user's only copy is
// not risked. Any other such write runs with signals deferred from its
// first changed byte to its last, and a failure in between is reported
// left_incomplete.
[[nodiscard]] std::optional<ReplaceError> replace_file(const std::string& path,
                                                       std::span<const FilePiece> pieces,
                                                       std::span<const FileId> inputs = {});
[[nodiscard]] std::optional<ReplaceError> replace_file(
    const std::string& path, std::span<const std::span<const std::uint8_t>> pieces);

// Where replace_file(path, ...) would write, found as it finds it (links
// followed under the same rules): the directory the file is or would be
// made in, by its identity, its name there, and what that name holds now.
// Two paths with the same place are one file, whether or not it exists yet.
struct OutputPlace {
  std::uint64_t dir_dev = 0;
  std::uint64_t dir_ino = 0;
  std::string name;
  std::optional<struct stat> existing;  // not a link
};

// The place, once it is known that replace_file could open or create the
// file there; or the error (stage Open) it would meet: no such directory,
// one we may not write, a directory named as the file. Nothing is opened
// but directories (O_PATH), nothing is created; a FIFO is not opened.
[[nodiscard]] Expected<OutputPlace, ReplaceError> find_output_place(const std::string& path);

}  // namespace common
