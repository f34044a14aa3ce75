#pragma once

// Which stored file a name or a descriptor reaches, so that two of them can
// be told to be the same file whatever the names: the output and the source
// of a scan, or a file about to be written in place and the run's input.

#include <cstdint>
#include <string>

namespace common {

// A regular file or FIFO by device and inode. A block device stands for
// what writing it writes: a partition for its disk, a loop device for the
// file behind it (writing /dev/loopN writes that file), a device-mapper
// target over one device for that device, as deep as they are stacked;
// any other for its device number. Anything else (a terminal, a pipe
// without a name, /dev/null) is Other and the same as nothing: writing it
// changes no file a run reads. Of that file only the bytes [start, end)
// are reached: a partition's of its disk, a loop device's with an offset or
// a size limit. A loop device that cannot be asked what backs it is
// Unknown: it may write any stored file, and is taken to be each of them.
struct FileId {
  enum Kind { Other, Inode, Device, Unknown };
  Kind kind = Other;
  std::uint64_t dev = 0;  // Inode: the file system's device; Device: the device's number
  std::uint64_t ino = 0;
  std::uint64_t start = 0;
  std::uint64_t end = UINT64_MAX;

  // Whether both reach, or may reach, bytes of one stored file that are
  // the same bytes.
  [[nodiscard]] bool same_as(const FileId& other) const {
    if (kind == Other || other.kind == Other) return false;
    if (kind == Unknown || other.kind == Unknown) return true;
    return kind == other.kind && dev == other.dev && ino == other.ino && start < other.end && other.start < end;
  }
};

// The file fd holds open; Other if it cannot be told.
[[nodiscard]] FileId file_id(int fd);

// The file path names, links followed; Other if there is none. A block
// device is opened, read-only and not waiting, to ask a loop device (its
// own, or the one under a partition) what backs it; nothing else is opened.
[[nodiscard]] FileId file_id(const std::string& path);

}  // namespace common
