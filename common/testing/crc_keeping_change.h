#pragma once

// Test support: a change of four bytes that leaves the CRC-32 as it was, for
// sources that change in a way no CRC-32 can see.
//
// The CRC-32 register is linear over GF(2) in the bytes it has taken (with
// the initial value and the final inversion left out), so XORing a pattern
// into a run of bytes moves its CRC-32 by the register of the pattern alone,
// extended by as many zeros as bytes follow it (Z^n, crc32/crc32.h): no
// move at all when that register is zero, wherever the pattern is put and
// whatever the bytes around it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct CrcKeepingChange {
  std::array<std::size_t, 4> offsets;  // of the changed bytes from the first one, rising
  std::array<std::uint8_t, 4> masks;   // XORed into them; none is 0

  std::size_t span() const { return offsets[3] + 1; }

  // Makes the change in bytes[at, at + span()).
  void apply(std::string& bytes, std::size_t at) const {
    if (at + span() > bytes.size()) throw std::out_of_range("the change does not fit");
    for (std::size_t i = 0; i < 4; ++i)
      bytes[at + offsets[i]] = static_cast<char>(bytes[at + offsets[i]] ^ masks[i]);
  }
};

namespace crc_keeping_detail {

// The register of the reflected CRC-32 after bytes, from zero and without
// the final inversion: what XORing bytes into a run moves its CRC-32 by.
inline std::uint32_t crc_register(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t r = 0;
  for (const std::uint8_t b : bytes) {
    r ^= b;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
  }
  return r;
}

// Bytes at offsets 0 < a < b < c give 32 bits, each moving the register by
// a fixed vector; a set of them whose moves cancel is a change that keeps
// the CRC-32. Four neighbouring bytes never have one (their bits stand for
// 32 consecutive powers of x, independent modulo a polynomial of degree
// 32), so the bytes are spread and their offsets searched, smallest span
// first, for a set that touches all four.
inline CrcKeepingChange find() {
  for (std::size_t c = 4; c < 64; ++c) {
    for (std::size_t a = 1; a + 1 < c; ++a) {
      for (std::size_t b = a + 1; b < c; ++b) {
        const std::array<std::size_t, 4> offsets = {0, a, b, c};
        // Gaussian elimination, each reduced vector with the bits it is
        // made of; a bit whose move reduces to nothing closes a set.
        std::array<std::uint32_t, 32> basis{}, made_of{};
        for (unsigned bit = 0; bit < 32; ++bit) {
          std::vector<std::uint8_t> pattern(c + 1);
          pattern[offsets[bit / 8]] = static_cast<std::uint8_t>(1u << (bit % 8));
          std::uint32_t v = crc_register(pattern), m = 1u << bit;
          for (int top = 31; top >= 0 && v != 0; --top) {
            if (!((v >> top) & 1u)) continue;
            if (basis[top] == 0) {
              basis[top] = v;
              made_of[top] = m;
              break;
            }
            v ^= basis[top];
            m ^= made_of[top];
          }
          if (v != 0) continue;
          CrcKeepingChange change{offsets, {}};
          for (std::size_t i = 0; i < 4; ++i) change.masks[i] = static_cast<std::uint8_t>(m >> (8 * i));
          if (change.masks[0] && change.masks[1] && change.masks[2] && change.masks[3]) return change;
        }
      }
    }
  }
  throw std::logic_error("no change of four bytes keeps the CRC-32");
}

}  // namespace crc_keeping_detail

// The change with the smallest span, found once.
inline const CrcKeepingChange& crc_keeping_change() {
  static const CrcKeepingChange change = crc_keeping_detail::find();
  return change;
}

}  // namespace testing_support
