#include "crc32_log.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "check.h"
#include "crc32.h"

namespace zerofit {
namespace {

// x^8: one zero byte.
constexpr std::uint32_t X8 = GF_ONE >> 8;
constexpr std::array<std::uint32_t, 5> ORDER_PRIMES = {3, 5, 17, 257, 65537};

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

std::uint32_t gf_mul(std::uint32_t a, std::uint32_t b) {
  // Schoolbook: for each coefficient of a, from x^0 up, add b when it is set,
  // then multiply b by x.
  std::uint32_t product = 0;
  for (std::uint32_t bit = GF_ONE; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = common::crc_shift_bit(b);
  }
  return product;
}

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
  common::check(gf_pow(X8, k) == c, "x^(8k) == c");
  return k;
}

Placements matching_placements(std::uint32_t core_reg, std::uint32_t image_reg, std::uint64_t max_k) {
  common::check(max_k < UINT64_MAX, "max_k < u64::MAX");
  // A core whose register is 0 stays 0 through any number of zero bytes:
  // every placement has the same CRC.
  if (core_reg == 0) return image_reg == 0 ? Placements{0, 1, max_k + 1} : Placements{};
  const auto k = byte_log(gf_mul(image_reg, gf_inv(core_reg)));
  if (!k || *k > max_k) return {};
  return {*k, GF_ORDER, (max_k - *k) / GF_ORDER + 1};
}

}  // namespace zerofit
