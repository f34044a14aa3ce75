#pragma once

// Which stored file a name or a descriptor reaches, so that two of them can
// be told to be the same file whatever the names: the output and the source
// of a scan, or a file about to be written in place and the run's input.

#include <cstdint>
#include <string>

namespace common {

// A regular file or FIFO by device and inode. A loop device stands for the
// file it is backed by (writing /dev/loopN writes that file), any other
// block device for its device number. Anything else (a terminal, a pipe
// without a name, /dev/null) is Other and the same as nothing: writing it
// changes no file a run reads.
struct FileId {
  enum Kind { Other, Inode, Device };
  Kind kind = Other;
  std::uint64_t dev = 0;  // Inode: the file system's device; Device: the device's number
  std::uint64_t ino = 0;

  // Whether both name one stored file.
  [[nodiscard]] bool same_as(const FileId& other) const {
    return kind != Other && kind == other.kind && dev == other.dev && ino == other.ino;
  }
};

// The file fd holds open; Other if it cannot be told.
[[nodiscard]] FileId file_id(int fd);

// The file path names, links followed; Other if there is none. A loop
// device is opened (read-only, not waiting) to ask what backs it; nothing
// else is opened.
[[nodiscard]] FileId file_id(const std::string& path);

}  // namespace common
