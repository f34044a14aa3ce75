#include "common/file_id.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "common/read_file.h"

namespace common {
namespace {

// Devices stacked deeper than this are taken as they are.
constexpr int MAX_DEPTH = 8;

std::optional<std::string> read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// A device number as sysfs writes it in a "dev" file: "major:minor".
std::optional<dev_t> device_in(const std::string& dev_file) {
  const auto text = read_line(dev_file);
  unsigned maj = 0, min = 0;
  if (!text || std::sscanf(text->c_str(), "%u:%u", &maj, &min) != 2) return std::nullopt;
  return makedev(maj, min);
}

// The one device under a device-mapper target (dm-linear over a loop
// device, say), if there is exactly one.
std::optional<dev_t> only_slave(const std::string& sys) {
  DIR* dir = ::opendir((sys + "/slaves").c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  if (names.size() != 1) return std::nullopt;
  return device_in(sys + "/slaves/" + names[0] + "/dev");
}

std::uint64_t number_in(const std::string& file) {
  const auto text = read_line(file);
  return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

// The bytes [offset, offset + len) of what id reaches (len 0: to its end).
FileId part_of(FileId id, std::uint64_t offset, std::uint64_t len) {
  id.start = offset > UINT64_MAX - id.start ? UINT64_MAX : id.start + offset;
  if (len != 0 && len <= UINT64_MAX - id.start) id.end = std::min(id.end, id.start + len);
  return id;
}

FileId block_id(dev_t rdev, int depth, int fd);

// The block device rdev, opened read-only without waiting: by the name the
// kernel gives it under /dev, taken only if what opens there is rdev.
Fd open_block(dev_t rdev) {
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)) +
                       "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (!line.starts_with("DEVNAME=")) continue;
    Fd fd(::open(("/dev/" + line.substr(8)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev) return fd;
    break;
  }
  return Fd();
}

// What backs the loop device rdev (fd, when open on it), as the kernel
// itself tells it: the device and inode of the file behind it, or the device
// number of a block device behind it. Never the path sysfs shows: that is
// text up to a newline, and a path may hold newlines, so a shorter path
// would name another file. A loop device that cannot be asked is Unknown.
FileId loop_id(dev_t rdev, int depth, int fd) {
  Fd opened;
  if (fd < 0) {
    opened = open_block(rdev);
    fd = opened.get();
  }
  loop_info64 info{};
  if (fd < 0) return {FileId::Unknown, rdev, 0};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
    // ENXIO: nothing behind it, and writing it fails.
    return errno == ENXIO ? FileId{FileId::Device, rdev, 0} : FileId{FileId::Unknown, rdev, 0};
  }
  // A regular file has no device number of its own (rdev 0).
  const FileId behind = info.lo_rdevice != 0 ? block_id(static_cast<dev_t>(info.lo_rdevice), depth + 1, -1)
                                             : FileId{FileId::Inode, info.lo_device, info.lo_inode};
  return part_of(behind, info.lo_offset, info.lo_sizelimit);
}

// What writing the block device rdev (fd, when open on it) writes, as the
// kernel tells it: its part of the disk for a partition, of the file (or
// device) behind a loop device, the device under a single device-mapper
// target; else the device itself.
FileId block_id(dev_t rdev, int depth, int fd) {
  const std::string sys = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  if (depth >= MAX_DEPTH) return {FileId::Device, rdev, 0};
  if (::access((sys + "/partition").c_str(), F_OK) == 0) {
    if (const auto disk = device_in(sys + "/../dev")) {
      constexpr std::uint64_t SECTOR = 512;  // sysfs's unit, whatever the disk's
      // The partition's own descriptor asks a loop device under it what
      // backs it, where the disk itself may not be opened.
      return part_of(block_id(*disk, depth + 1, fd), number_in(sys + "/start") * SECTOR,
                     std::max<std::uint64_t>(number_in(sys + "/size"), 1) * SECTOR);
    }
  }
  if (major(rdev) == LOOP_MAJOR) return loop_id(rdev, depth, fd);
  if (const auto under = only_slave(sys)) return block_id(*under, depth + 1, -1);
  return {FileId::Device, rdev, 0};
}

FileId id_of(const struct stat& st, int fd) {
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) return {FileId::Inode, st.st_dev, st.st_ino};
  if (!S_ISBLK(st.st_mode)) return {};
  return block_id(st.st_rdev, 0, fd);
}

}  // namespace

FileId file_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return id_of(st, fd);
}

FileId file_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISBLK(st.st_mode)) return id_of(st, -1);
  // A loop device, or one under a partition, is asked through the name
  // given, where that can be opened; else through the kernel's own name.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  const bool same = fd.get() >= 0 && ::fstat(fd.get(), &opened) == 0 && opened.st_rdev == st.st_rdev;
  return id_of(st, same ? fd.get() : -1);
}

}  // namespace common
