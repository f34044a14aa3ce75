// The fastest CRC-32 of a file this project computes, the baseline crcmend
// is timed against: the file read in 1 MiB blocks and fed to the library's
// bulk path (ISA-L where it is built in). Prints the CRC-32 in hexadecimal.
//
//   bulk_crc FILE

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "crc32/crc32.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bulk_crc FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> block(1 << 20);
  crc32::Crc crc{0};
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) return 1;
    if (got == 0) break;
    crc = crc32::extend(crc, std::span(block).first(static_cast<std::size_t>(got)));
  }
  std::printf("%08x\n", static_cast<unsigned>(crc));
  return 0;
}
