// The digests a candidate is checked with: MD5 of our own, SHA-1 and
// SHA-256 through OpenSSL's EVP interface.

#include "digest/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "common/check.h"
#include "common/text.h"

namespace digest {
namespace {

// An OpenSSL call that failed: it allocates, and nothing else can go wrong
// with these algorithms and valid arguments.
[[noreturn]] void openssl_failed() { throw std::bad_alloc(); }

// The library context the SHA implementations are fetched from, made once,
// our own: OpenSSL 3.0 goes on using its default context after failing to
// set it up for lack of memory, and crashes on its missing lock, where a
// context of our own is either made whole or not at all. Throws
// std::bad_alloc, and is tried again next time, when it cannot be made.
OSSL_LIB_CTX* library() {
  static OSSL_LIB_CTX* const made = [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context) openssl_failed();
    return context;
  }();
  return made;
}

template <Algorithm A>
const EVP_MD* fetched_md();

// What sets the algorithms apart, one entry each, in Algorithm's order.
struct Traits {
  Algorithm algorithm;
  std::string_view name;
  std::size_t len;
  const char* evp_name;       // OpenSSL's name for it; nothing for our own MD5
  const EVP_MD* (*evp_md)();  // its implementation, fetched on first use
};

constexpr Traits TRAITS[] = {
    {Algorithm::Md5, "md5", 16, nullptr, nullptr},
    {Algorithm::Sha1, "sha1", 20, "SHA1", &fetched_md<Algorithm::Sha1>},
    {Algorithm::Sha256, "sha256", 32, "SHA2-256", &fetched_md<Algorithm::Sha256>},
};

constexpr const Traits& traits(Algorithm algorithm) { return TRAITS[static_cast<std::size_t>(algorithm)]; }

static_assert(std::size(TRAITS) == std::size(ALGORITHMS) &&
              std::ranges::all_of(ALGORITHMS, [](Algorithm a) { return traits(a).algorithm == a; }));
static_assert(std::ranges::all_of(TRAITS, [](const Traits& t) { return t.len <= DIGEST_LEN_MAX; }));

// The algorithm's implementation, fetched once from library(): fetched
// rather than named (EVP_sha256()) also spares each candidate's context the
// look-up. Kept for the whole run; throws std::bad_alloc, and is tried again
// next time, when it cannot be had.
template <Algorithm A>
const EVP_MD* fetched_md() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(library(), traits(A).evp_name, nullptr);
    if (!fetched) openssl_failed();
    return fetched;
  }();
  return md;
}

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) { return traits(algorithm).name; }

std::size_t digest_len(Algorithm algorithm) { return traits(algorithm).len; }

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
      state_(traits(algorithm).evp_md ? decltype(state_)(EvpContext(traits(algorithm).evp_md()))
                                      : decltype(state_)(md5::Md5Context{})) {}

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
