// The digests a candidate is checked with: MD5 of our own, SHA-1 and
// SHA-256 through OpenSSL's EVP interface.

#include "digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "check.h"
#include "text.h"

namespace digest {
namespace {

// An OpenSSL call that failed: it allocates, and nothing else can go wrong
// with these algorithms and valid arguments.
[[noreturn]] void openssl_failed() { throw std::bad_alloc(); }

// The algorithm's implementation, fetched once, from a library context of
// our own: OpenSSL 3.0 goes on using its default context after failing to
// set it up for lack of memory, and crashes on its missing lock, where a
// context of our own is either made whole or not at all. Fetched rather
// than named (EVP_sha256()) also spares each candidate's context the
// look-up. Kept for the whole run; throws std::bad_alloc, and is tried
// again next time, when either cannot be had.
const EVP_MD* evp_md(Algorithm algorithm) {
  static OSSL_LIB_CTX* const library = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (!made) openssl_failed();
    return made;
  }();
  const auto fetch = [](const char* name) {
    EVP_MD* md = EVP_MD_fetch(library, name, nullptr);
    if (!md) openssl_failed();
    return md;
  };
  if (algorithm == Algorithm::Sha1) {
    static const EVP_MD* const sha1 = fetch("SHA1");
    return sha1;
  }
  static const EVP_MD* const sha256 = fetch("SHA2-256");
  return sha256;
}

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Md5: return "md5";
    case Algorithm::Sha1: return "sha1";
    case Algorithm::Sha256: return "sha256";
  }
  return "md5";
}

std::size_t digest_len(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Md5: return 16;
    case Algorithm::Sha1: return 20;
    case Algorithm::Sha256: return 32;
  }
  return 16;
}

Digest::Digest(const md5::Md5Digest& md5) : algorithm_(Algorithm::Md5) {
  std::copy(md5.begin(), md5.end(), bytes_.begin());
}

Digest::Digest(Algorithm algorithm, std::span<const std::uint8_t> bytes) : algorithm_(algorithm) {
  common::check(bytes.size() == digest_len(algorithm), "bytes.size() == digest_len(algorithm)");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::string Digest::hex() const { return common::lower_hex(bytes()); }

std::optional<Digest> parse_hex(std::string_view text) {
  // No two algorithms' digests are equally long.
  const auto* const algorithm = std::find_if(std::begin(ALGORITHMS), std::end(ALGORITHMS),
                                             [&](Algorithm a) { return 2 * digest_len(a) == text.size(); });
  if (algorithm == std::end(ALGORITHMS)) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, DIGEST_LEN_MAX> bytes;
  for (std::size_t k = 0; k < text.size() / 2; ++k) {
    const int high = nibble(text[2 * k]), low = nibble(text[2 * k + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[k] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Digest(*algorithm, std::span(bytes).first(text.size() / 2));
}

std::string verdict(const Digest& digest, const std::optional<Digest>& target) {
  std::string text = ", " + std::string(algorithm_name(digest.algorithm())) + " " + digest.hex();
  if (target && *target != digest) text += " != " + target->hex() + ", skipping";
  return text;
}

void Hasher::EvpContext::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Hasher::EvpContext::EvpContext(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) openssl_failed();
}

Hasher::EvpContext::EvpContext(const EvpContext& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) openssl_failed();
}

Hasher::EvpContext& Hasher::EvpContext::operator=(const EvpContext& other) {
  // Into a new context first: EVP_MD_CTX_copy_ex clears its target before it
  // copies, and a failure would leave this one cleared.
  if (this != &other) *this = EvpContext(other);
  return *this;
}

Hasher::Hasher(Algorithm algorithm)
    : algorithm_(algorithm),
      state_(algorithm == Algorithm::Md5 ? decltype(state_)(md5::Md5Context{})
                                         : decltype(state_)(EvpContext(evp_md(algorithm)))) {}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  if (auto* md5 = std::get_if<md5::Md5Context>(&state_)) {
    md5::update_long(*md5, bytes);
  } else if (EVP_DigestUpdate(std::get<EvpContext>(state_).get(), bytes.data(), bytes.size()) != 1) {
    openssl_failed();
  }
}

Digest Hasher::finish() && {
  if (auto* md5 = std::get_if<md5::Md5Context>(&state_)) return std::move(*md5).finish();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(std::get<EvpContext>(state_).get(), out.data(), &len) != 1) openssl_failed();
  return Digest(algorithm_, std::span(out).first(len));
}

}  // namespace digest
