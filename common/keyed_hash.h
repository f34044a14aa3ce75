#pragma once

// A keyed hash, to tell whether bytes read twice are the same bytes: XXH3
// (128 bits) under a secret drawn from getrandom (or /dev/urandom) once per
// run. A CRC-32 is
// no such check: it is linear, so anyone may change four bytes of a run and
// keep its CRC-32 (common/testing/crc_keeping_change.h does). Under a secret
// no one outside the process knows, and whose digests never leave it, no
// change can be made to keep the digest but by chance (2^-128).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/io_error.h"

namespace common {

// Where the secret comes from when getrandom is refused.
inline constexpr const char* URANDOM_PATH = "/dev/urandom";

// Draws the secret, once per run: from getrandom, or, where that is refused
// (ENOSYS on an old kernel; ENOSYS or EPERM under a seccomp filter), from
// URANDOM_PATH, which must be a character device. Nothing when the secret
// is had; else why URANDOM_PATH gave none, the same on every call. A run
// that will hash calls this at setup, to report the failure in its own
// words: hashing without the secret is a broken precondition. Thread-safe;
// allocates only the error it returns.
[[nodiscard]] std::optional<IoError> draw_keyed_secret();

struct KeyedDigest {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const KeyedDigest&, const KeyedDigest&) = default;
};

// The keyed hash of bytes fed in pieces: the same digest however they are
// split. Allocates its state (about 600 bytes) once, when made; throws
// std::bad_alloc as the scan's allocations do. REQUIRES: the secret is had
// (draw_keyed_secret); without it the run ends with "assertion failed: the
// keyed hash has its secret (draw_keyed_secret at setup)".
class KeyedHasher {
 public:
  KeyedHasher();
  ~KeyedHasher();
  KeyedHasher(KeyedHasher&&) noexcept;
  KeyedHasher& operator=(KeyedHasher&&) noexcept;

  // Starts over, as if just made.
  void reset();
  void update(std::span<const std::uint8_t> bytes);
  // n zero bytes: linear in n, as any bytes are.
  void update_zeros(std::uint64_t n);
  // Of everything fed since the last reset; feeding may go on.
  [[nodiscard]] KeyedDigest digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The keyed digest of bytes, in one call. REQUIRES: as KeyedHasher.
[[nodiscard]] KeyedDigest keyed_digest(std::span<const std::uint8_t> bytes);

// A keyed digest of a run of a file's bytes given in order as data and as
// counts of zeros (holes), the same for the same bytes however they come:
// zeros stored as data or as a hole, read in blocks of any length. Time
// follows the data, not the zeros: the bytes are cut into chunks of
// CHUNK_LEN at fixed positions of the file, a chunk of zeros only is left
// out, and every other is hashed whole up to its last non-zero byte, with
// its position; the digest is the keyed hash of those chunks' digests. A
// hole costs constant time, and the zeros hashed are at most a chunk's
// length for each chunk that holds data.
class SparseKeyedDigest {
 public:
  // At worst (one 4 KiB block of data in each chunk) 16 zero bytes hashed
  // for each byte of data read; a digest of each chunk costs next to nothing
  // against hashing 64 KiB.
  static constexpr std::uint64_t CHUNK_LEN = 1 << 16;

  // The run starts at `from` in the file: the bytes before it count as
  // zeros, as do those after the last one fed.
  explicit SparseKeyedDigest(std::uint64_t from = 0);

  void bytes(std::span<const std::uint8_t> bytes);
  void zeros(std::uint64_t n);
  // The digest of the file's bytes as fed, zeros around them; feeding may
  // not go on.
  [[nodiscard]] KeyedDigest finish();

 private:
  void end_chunk();

  KeyedHasher all_;    // the chunks' positions and digests
  KeyedHasher chunk_;  // the chunk at hand, once it has a non-zero byte
  std::uint64_t at_;   // where the next byte goes in the file
  bool chunk_has_data_ = false;
  std::uint64_t chunk_index_ = 0;  // of the chunk at hand, once it has data
  std::uint64_t zeros_ = 0;        // zero bytes of this chunk not yet hashed
};

}  // namespace common
