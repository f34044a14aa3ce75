#include "file_id.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace common {
namespace {

FileId id_of(const struct stat& st, int fd) {
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) return {FileId::Inode, st.st_dev, st.st_ino};
  if (!S_ISBLK(st.st_mode)) return {};
  // A loop device with a file behind it is that file: the kernel reports
  // the backing file's device and inode, encoded as stat's are.
  loop_info64 info{};
  if (major(st.st_rdev) == LOOP_MAJOR && fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
    return {FileId::Inode, info.lo_device, info.lo_inode};
  }
  return {FileId::Device, st.st_rdev, 0};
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
  if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != LOOP_MAJOR) return id_of(st, -1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return id_of(st, -1);
  const FileId id = file_id(fd);
  ::close(fd);
  return id;
}

}  // namespace common
