// The straightforward scan, kept as the baseline gapseek is measured
// against: one register, one table lookup per byte for the byte entering
// and one for the byte leaving, the window in a ring buffer, a line and a
// flush per match. Prints only the offsets.
//
//   straight_scan <window_len> <needed_crc hex> <source_file>

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: straight_scan window_len needed_crc source\n");
    return 2;
  }
  const std::uint64_t n = std::strtoull(argv[1], nullptr, 10);
  const std::uint32_t want = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
  std::FILE* src = std::fopen(argv[3], "rb");
  if (!src || n == 0) return 1;

  std::array<std::uint32_t, 256> table{}, leave{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t x = i;
    for (int k = 0; k < 8; ++k) x = (x >> 1) ^ ((x & 1) ? 0xEDB88320 : 0);
    table[i] = x;
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    leave[i] = static_cast<std::uint32_t>(crc32_combine64(crc32(0, &b, 1), 0, static_cast<z_off64_t>(n)));
  }
  std::vector<std::uint8_t> ring(n);
  if (std::fread(ring.data(), 1, n, src) != n) return 1;
  std::uint32_t reg = ~static_cast<std::uint32_t>(crc32_z(0, ring.data(), n));
  std::uint64_t offset = 0, pos = 0;
  if (~reg == want) std::printf("Found at 0\n"), std::fflush(stdout);
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), src)) > 0;) {
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint8_t c = buf[i];
      reg = (reg >> 8) ^ table[(reg ^ c) & 0xFF] ^ leave[ring[pos]];
      ring[pos] = c;
      if (++pos == n) pos = 0;
      ++offset;
      if (~reg == want) {
        std::printf("Found at %llu\n", static_cast<unsigned long long>(offset));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
