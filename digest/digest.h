#pragma once

// The digest a whole file is checked with, gapseek's repaired candidates and
// zerofit's images alike: MD5 (our own, md5.h), SHA-1 or SHA-256 (OpenSSL's
// libcrypto, which uses the processor's SHA instructions where it has
// them). The algorithm is the one of the digest the user gave; gapseek
// reports MD5 when none was given.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "digest/md5.h"

namespace digest {

enum class Algorithm { Md5, Sha1, Sha256 };

inline constexpr Algorithm ALGORITHMS[] = {Algorithm::Md5, Algorithm::Sha1, Algorithm::Sha256};

// The longest digest of any algorithm, in bytes.
inline constexpr std::size_t DIGEST_LEN_MAX = 32;

// "md5", "sha1", "sha256": the word the lines put before a digest.
[[nodiscard]] std::string_view algorithm_name(Algorithm algorithm);
// The digest's length in bytes: 16, 20, 32.
[[nodiscard]] std::size_t digest_len(Algorithm algorithm);

// A digest and the algorithm that made it. Two digests are equal when both
// are.
class Digest {
 public:
  // An MD5 digest: implicit, as it is exactly that.
  Digest(const md5::Md5Digest& md5);
  // Precondition: bytes.size() == digest_len(algorithm).
  Digest(Algorithm algorithm, std::span<const std::uint8_t> bytes);

  [[nodiscard]] Algorithm algorithm() const { return algorithm_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return std::span(bytes_).first(digest_len(algorithm_));
  }
  // Byte i of the digest. Precondition: i < digest_len(algorithm()).
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const { return bytes()[i]; }
  // Two lower-case hexadecimal digits a byte, first byte first.
  [[nodiscard]] std::string hex() const;

  bool operator==(const Digest&) const = default;

 private:
  Algorithm algorithm_;
  std::array<std::uint8_t, DIGEST_LEN_MAX> bytes_{};  // zero past the length, so == compares the digest
};

// A digest written as its hexadecimal digits, of either case: 32 for MD5,
// 40 for SHA-1, 64 for SHA-256, the length saying which. Nothing for any
// other text: another length, or any character that is not a hexadecimal
// digit (no sign, blank or prefix). Linear in the text; no allocation.
[[nodiscard]] std::optional<Digest> parse_hex(std::string_view text);

// What a line reports about a file checked by its digest: ", <algorithm>
// <digest>", then " != <target>, skipping" when a target is given and the
// digest differs from it. Digits in lower case; no line end.
[[nodiscard]] std::string verdict(const Digest& digest, const std::optional<Digest>& target);

// The running state of one digest, fed in pieces. Copying it copies the
// state, so a common prefix is hashed once and each message that starts
// with it continues from a copy.
//
// The SHA algorithms' state lives in OpenSSL, whose calls fail only for
// lack of memory: each operation throws std::bad_alloc then, as an
// allocation of ours would, so that the scan reports it as it reports
// running out of memory. A copy assigned over a context that throws leaves
// that context as it was. MD5 never throws.
class Hasher {
 public:
  // The state before any byte. Constant time; the first SHA-1 or SHA-256
  // context of the run also has OpenSSL look up its implementation, once.
  // Copying costs an allocation for those, nothing for MD5.
  explicit Hasher(Algorithm algorithm);

  [[nodiscard]] Algorithm algorithm() const { return algorithm_; }

  // Appends bytes, any number of them; feeding a message in any pieces
  // gives the digest of feeding it whole. Linear.
  void update(std::span<const std::uint8_t> bytes);

  // The digest of everything fed; consumes the context.
  [[nodiscard]] Digest finish() &&;

 private:
  // An EVP_MD_CTX owned, copied with EVP_MD_CTX_copy_ex.
  class EvpContext {
   public:
    explicit EvpContext(const EVP_MD* md);
    EvpContext(const EvpContext& other);
    EvpContext& operator=(const EvpContext& other);
    EvpContext(EvpContext&&) noexcept = default;
    EvpContext& operator=(EvpContext&&) noexcept = default;
    ~EvpContext() = default;

    EVP_MD_CTX* get() const { return ctx_.get(); }

   private:
    struct Free {
      void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  };

  Algorithm algorithm_;
  std::variant<md5::Md5Context, EvpContext> state_;
};

}  // namespace digest
