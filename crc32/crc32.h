#pragma once

// CRC-32 as zlib, gzip and PNG use it, and the algebra both programs rest on.
// Every other file of this library and of the programs refers here.
//
// Representation. The register is reflected: bit 0 is the first bit of the
// stream and the polynomial is 0xEDB88320. It is preset to 0xFFFFFFFF before
// the first byte, and the CRC-32 of a string is the register after it,
// complemented. The two are different values of one string and have
// different types here: `Crc` (what users and files quote) and `Register`
// (what the inner loops carry); `to_register` and `to_crc` turn one into the
// other. The one exception is RollingCrc, whose push answers a plain CRC-32
// and so complements its plain register itself.
//
// The bare register is the same register run with no preset and no final
// complement: a linear function of the bytes it takes. That is the only
// meaning "bare" has here and in the programs. Feeding it n zero bytes is
// the linear map Z^n; names say "extend" (by zeros) for applying Z^n and
// "unextend" for its inverse.
//
// The concatenation identity. Write crc(A) for the CRC-32 of a byte string
// A. For any strings A and B:
//
//     crc(A || B) = Z^|B|(crc(A)) XOR crc(B)
//
// The register after A || B is the register after A carried through |B| more
// bytes. crc(A || B) and crc(B) both contain the preset carried through those
// bytes, Z^|B|(0xFFFFFFFF), and the final complement, so these cancel in their
// XOR; what is left is Z^|B| applied to the complement of A's register, which
// is crc(A). Z^n is invertible, because feeding one zero bit is; it is the
// multiplication by x^(8n) in the field of gf32.h. Everything else (trimming a
// known part off a target CRC, dropping the oldest byte of a window, moving
// content inside zero fill) is this identity solved for one of its terms.

#include <array>
#include <cstdint>
#include <span>

namespace crc32 {

// The CRC-32 of a byte string: the register after it, complemented.
enum class Crc : std::uint32_t {};
// The register after a byte string: preset, never complemented. (Not the
// bare register, which has no preset.)
enum class Register : std::uint32_t {};

[[nodiscard]] constexpr Register to_register(Crc crc) {
  return Register{~static_cast<std::uint32_t>(crc)};
}
[[nodiscard]] constexpr Crc to_crc(Register reg) { return Crc{~static_cast<std::uint32_t>(reg)}; }

inline constexpr std::uint32_t CRC32_POLY = 0xEDB88320;

// One zero bit through the reflected register.
[[nodiscard]] constexpr std::uint32_t crc_shift_bit(std::uint32_t x) {
  return (x >> 1) ^ ((x & 1) ? CRC32_POLY : 0);
}

// Entry i is i after eight one-bit steps: the register change of one byte.
// The table is linear in its index: entry (a XOR b) = entry a XOR entry b.
inline constexpr std::array<std::uint32_t, 256> crc_table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t x = i;
    for (int bit = 0; bit < 8; ++bit) x = crc_shift_bit(x);
    table[i] = x;
  }
  return table;
}();

// One byte through the register, with or without its preset: the step
// itself is the same. On plain integers, as the inner loops carry them.
[[nodiscard]] constexpr std::uint32_t crc_reg_byte(std::uint32_t reg, std::uint8_t byte) {
  return (reg >> 8) ^ crc_table[(reg ^ byte) & 0xFF];
}

// CRC-32 of bytes in one go. 0 for none.
[[nodiscard]] std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// crc(A || bytes) from crc(A): bulk CRC, with the processor's carry-less
// multiply where the library has it. Linear in the bytes.
[[nodiscard]] Crc extend(Crc crc, std::span<const std::uint8_t> bytes);

// crc(A || n zero bytes) from crc(A), and back. O(log n) field products
// (gf32.h), never a pass over the zeros; n may be any 64-bit count.
[[nodiscard]] Crc extend_by_zeros(Crc crc, std::uint64_t n);
[[nodiscard]] Crc unextend_by_zeros(Crc crc, std::uint64_t n);
// The register carried through n zero bytes, Z^n, and back.
[[nodiscard]] Register extend_by_zeros(Register reg, std::uint64_t n);
[[nodiscard]] Register unextend_by_zeros(Register reg, std::uint64_t n);

// crc(A || B) from crc(A), crc(B) and |B|: the identity above. O(log |B|).
[[nodiscard]] Crc concat(Crc a, Crc b, std::uint64_t b_len);

// Z^n for one fixed n, as four byte tables, and the identity's two uses of
// it: each costs four lookups instead of concat's field products. Building
// the tables costs 32 products and 1024 XORs.
class ZeroExtendTable {
 public:
  explicit ZeroExtendTable(std::uint64_t n);

  // crc(A || B) from crc(A) and crc(B), for |B| = n: concat(a, b, n).
  [[nodiscard]] Crc concat(Crc a, Crc b) const {
    return Crc{extend(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)};
  }
  // crc(B) from crc(A || B) and crc(A), for |B| = n: the identity solved
  // for its last term.
  [[nodiscard]] Crc remove_prefix(Crc whole, Crc prefix) const {
    return Crc{extend(static_cast<std::uint32_t>(prefix)) ^ static_cast<std::uint32_t>(whole)};
  }

 private:
  // Z^n(v).
  [[nodiscard]] std::uint32_t extend(std::uint32_t v) const {
    return table_[0][v & 0xFF] ^ table_[1][(v >> 8) & 0xFF] ^ table_[2][(v >> 16) & 0xFF] ^
           table_[3][v >> 24];
  }

  std::array<std::array<std::uint32_t, 256>, 4> table_;
};

// Stands for a byte string by its CRC-32 and length. Strings it stands for can
// be extended with real bytes (update) or with another hasher's string
// (combine), so a CRC over data never seen, such as billions of zero bytes,
// costs O(log length).
class Crc32Hasher {
 public:
  // The empty string: CRC 0, length 0.
  Crc32Hasher() = default;

  // An unseen string with this CRC-32 and length.
  [[nodiscard]] static Crc32Hasher with_crc_and_length(std::uint32_t crc, std::uint64_t len) {
    Crc32Hasher h;
    h.crc_ = crc;
    h.len_ = len;
    return h;
  }

  // Appends bytes. Linear in their count.
  void update(std::span<const std::uint8_t> bytes);

  // Appends other's string (concat); lengths add (modulo 2^64). With other's
  // length 0 the CRC is kept as it is, whatever other's CRC says. O(log L).
  void combine(const Crc32Hasher& other);

  [[nodiscard]] std::uint32_t crc() const { return crc_; }
  [[nodiscard]] std::uint64_t length() const { return len_; }

 private:
  std::uint32_t crc_ = 0;
  std::uint64_t len_ = 0;
};

// A hasher standing for n zero bytes: O(log n), never a pass over n bytes.
[[nodiscard]] Crc32Hasher zero_run(std::uint64_t n);

}  // namespace crc32
