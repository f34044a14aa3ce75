#include "crc32/gf32.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/check.h"

namespace crc32 {
namespace {

// x^8: one zero byte.
constexpr std::uint32_t X8 = GF_ONE >> 8;
constexpr std::array<std::uint32_t, 5> ORDER_PRIMES = {3, 5, 17, 257, 65537};

// Entry k is x^(8 * 2^k): each the square of the one before.
constexpr std::array<std::uint32_t, 32> X8_POW2 = [] {
  std::array<std::uint32_t, 32> table{};
  table[0] = X8;
  for (std::size_t k = 1; k < table.size(); ++k) table[k] = gf_mul(table[k - 1], table[k - 1]);
  return table;
}();

// b^e mod q, for the small primes above.
std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e, std::uint64_t q) {
  std::uint64_t r = 1;
  for (b %= q; e != 0; e >>= 1) {
    if (e & 1) r = r * b % q;
    b = b * b % q;
  }
  return r;
}

// The e in [0, q) with g^e = h, where g has prime order q and h lies in the
// group g generates: baby-step giant-step, about 2 sqrt(q) multiplications.
std::uint64_t log_in_subgroup(std::uint32_t g, std::uint32_t h, std::uint64_t q) {
  std::uint64_t m = 1;
  while (m * m < q) ++m;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> baby;  // (g^j, j)
  baby.reserve(m);
  std::uint32_t gj = GF_ONE;
  for (std::uint32_t j = 0; j < m; ++j) {
    baby.emplace_back(gj, j);
    gj = gf_mul(gj, g);
  }
  std::sort(baby.begin(), baby.end());
  // h * (g^-m)^i = g^j  <=>  h = g^(i*m + j).
  const std::uint32_t giant = gf_pow(g, q - m % q);
  std::uint32_t y = h;
  for (std::uint64_t i = 0; i < m; ++i) {
    const auto it = std::lower_bound(baby.begin(), baby.end(), std::make_pair(y, std::uint32_t{0}));
    if (it != baby.end() && it->first == y) return (i * m + it->second) % q;
    y = gf_mul(y, giant);
  }
  common::check(false, "h is a power of g");
  return 0;
}

}  // namespace

std::uint32_t gf_pow(std::uint32_t a, std::uint64_t e) {
  std::uint32_t result = GF_ONE;
  for (; e != 0; e >>= 1) {
    if (e & 1) result = gf_mul(result, a);
    a = gf_mul(a, a);
  }
  return result;
}

std::uint32_t gf_inv(std::uint32_t a) {
  common::check(a != 0, "a != 0");
  return gf_pow(a, GF_ORDER - 1);
}

std::uint32_t gf_x8n(std::uint64_t n) {
  std::uint32_t result = GF_ONE;
  for (std::uint64_t e = n % GF_ORDER, k = 0; e != 0; e >>= 1, ++k) {
    if (e & 1) result = gf_mul(result, X8_POW2[k]);
  }
  return result;
}

std::uint32_t gf_x8n_inverse(std::uint64_t n) { return gf_x8n(GF_ORDER - n % GF_ORDER); }

std::optional<std::uint64_t> byte_log(std::uint32_t c) {
  if (c == 0) return std::nullopt;
  // Raising to N/q maps the group onto its subgroup of order q, where the
  // logarithm of c is k mod q. The order is square-free, so these residues
  // fix k mod N.
  std::uint64_t k = 0;
  for (const std::uint64_t q : ORDER_PRIMES) {
    const std::uint64_t cofactor = GF_ORDER / q;
    const std::uint64_t residue = log_in_subgroup(gf_pow(X8, cofactor), gf_pow(c, cofactor), q);
    // cofactor * (cofactor^-1 mod q) is 1 mod q and 0 mod every other prime.
    const std::uint64_t inverse = pow_mod(cofactor, q - 2, q);
    k = (k + residue * cofactor % GF_ORDER * inverse) % GF_ORDER;  // < 2^32 * 2^17 before the %
  }
  common::check(gf_x8n(k) == c, "x^(8k) == c");
  return k;
}

}  // namespace crc32
