#pragma once

// The CRC arithmetic of the repairs that change a few bytes in one place,
// and of the cut: byte spans and integers in, candidates out.
//
// The syndrome. For strings A and E of one length, crc(A XOR E) =
// crc(A) XOR bare(E): the bare register (crc32.h) is linear, and the preset
// and the final complement depend on the length alone, so they cancel
// between crc(A XOR E) and crc(A). A copy D of the right length whose
// error pattern is E therefore has crc(D) XOR target = bare(E): the
// syndrome depends on the pattern only, never on the file's bytes. A
// pattern of w bytes whose last byte is j bytes before the end has
// bare(E) = bare(pattern bytes) * x^(8j) in the field of gf32.h.

#include <cstdint>
#include <span>
#include <vector>

#include "crc32/crc32.h"
#include "crc32/slide.h"
#include "crcmend/src/mend.h"

namespace crcmend {

// crc(D) XOR target: what the error pattern's bare CRC must be. 0: the CRC
// already matches.
[[nodiscard]] constexpr std::uint32_t syndrome(crc32::Crc file_crc, crc32::Crc target_crc) {
  return static_cast<std::uint32_t>(file_crc) ^ static_cast<std::uint32_t>(target_crc);
}

// bare(E) for the pattern E of one byte XOR mask at offset of an n-byte
// file: crc_table[mask] * x^(8(n - 1 - offset)), the term every byte change
// adds to the syndrome. O(log n) products. Precondition: offset < n.
[[nodiscard]] std::uint32_t byte_term(std::uint64_t n, std::uint64_t offset, std::uint8_t mask);

// v * x^-8: the bare register one zero byte earlier, the inverse of
// crc_reg_byte(v, 0). Constant time, one table look-up.
[[nodiscard]] std::uint32_t unextend_one_byte(std::uint32_t v);

// Every single byte XOR mask of an n-byte file with this syndrome, the
// masks of one bit (one_bit) or those of two or more, by increasing offset.
// The error of mask m at offset i adds crc_table[m] * x^(8(n-1-i)), so each
// mask gives its offsets from one byte_log (gf32.h): 255 logarithms at
// most, whatever n. Precondition: syndrome != 0.
[[nodiscard]] std::vector<Mend> one_byte_mends(std::uint64_t n, std::uint32_t syndrome, bool one_bit);

// The error patterns of up to 16 bits from first to last flipped bit, in
// stream order (bit 0 of a byte first), that do not lie within one byte:
// 261,889 of them a starting byte.
inline constexpr std::uint64_t BURST_PATTERNS = 261889;

// Every such pattern of an n-byte file with this syndrome, by increasing
// offset. No walk over the file: each of the 32767 shapes (the bits from
// first to last) gives its last bit's position from one logarithm, taken
// once per process (logs.h), and the syndrome's. Constant time in n but
// for the candidates.
[[nodiscard]] std::vector<Mend> burst_mends(std::uint64_t n, std::uint32_t syndrome);

// The cut of e = len - target_len bytes at c leaves the target when
// D(c) = 0, where D(0) = bare(first e bytes) + R and
// D(c + 1) = D(c) one byte on by byte[c] XOR byte[c + e]: one bare register
// over the copy XOR itself e bytes later (search.cc derives R and this).
// CutScan runs it over the copy fed a block at a time, on the lanes of
// crc32::WindowSlider (64 with AVX-512, chosen at run time): a window of 0
// bytes, byte[c + e] entering as byte[c] leaves, takes the same step but
// for a constant, which a fixed offset of the register absorbs. It needs
// the CRC of the whole copy and of its first e bytes, from a pass before.
class CutScan {
 public:
  // Precondition: len > target_len, crc32::kernel_supported(kernel).
  CutScan(std::uint64_t len, std::uint64_t target_len, crc32::Crc copy_crc, crc32::Crc head_crc,
          crc32::Crc target_crc, crc32::Kernel kernel = crc32::fastest_kernel());
  // The next lead.size() cut positions: lead their bytes, trail the bytes
  // e further on (equally long, under 4 GiB). The positions fed must come
  // to target_len in all. Linear; allocates only for the cuts found.
  void feed(std::span<const std::uint8_t> lead, std::span<const std::uint8_t> trail);
  // Cut positions fed so far.
  [[nodiscard]] std::uint64_t fed() const { return at_; }
  // Every cut that leaves the target, by increasing offset; of cuts that
  // give the same bytes (within a run of repeats) only the first.
  [[nodiscard]] std::vector<Mend> found() const;

 private:
  std::uint64_t e_;
  std::uint64_t at_ = 0;  // positions fed
  crc32::Crc window_;     // D(at_) plus the offset, as the slider holds it
  crc32::WindowSlider slider_;
  std::vector<std::uint32_t> matches_;
  std::vector<std::uint64_t> cuts_;
};

// Every cut of an in-memory copy: CutScan fed the whole of it. One pass,
// no memory. Precondition: bytes.size() > target_len.
[[nodiscard]] std::vector<Mend> cut_mends(std::span<const std::uint8_t> bytes, std::uint64_t target_len,
                                          crc32::Crc target_crc);

}  // namespace crcmend
