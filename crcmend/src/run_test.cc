// The whole run, in process, on files of random sizes with random damage
// of each class and of none, with and without a digest: a damaged file of
// a class is mended to the original when the digest is given; nothing
// else is ever written but the original, or a lone candidate the rule on
// chance lets through.

#include "crcmend/src/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "common/testing/run_program.h"
#include "crcmend/src/chance.h"
#include "crcmend/src/oracle_test.h"
#include "digest/digest.h"

namespace crcmend {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

enum class Damage { OneBit, OneByte, Burst, TwoBits, ThreeBits, Cut, None };

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run_in_process(const std::vector<std::string>& args) {
  std::vector<std::string_view> views = {"crcmend"};
  for (const std::string& arg : args) views.push_back(arg);
  std::ostringstream out, err;
  const int status = run(views, out, err);
  return {status, out.str(), err.str()};
}

std::string digest_hex(const std::string& bytes, digest::Algorithm algorithm) {
  digest::Hasher hasher(algorithm);
  hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return std::move(hasher).finish().hex();
}

// The class of a candidate's line, as describe writes it.
MendClass class_of_line(const std::string& line) {
  if (line.starts_with("cut ")) return MendClass::Cut;
  if (line.starts_with("set byte ")) return MendClass::OneByte;
  if (line.starts_with("change bytes ")) return MendClass::Burst;
  const std::string head = line.substr(0, line.find(" ("));
  if (head.find(", bit") != std::string::npos) return MendClass::ThreeBits;
  if (head.find(" and bit") != std::string::npos) return MendClass::TwoBits;
  return MendClass::OneBit;
}

// What the rule on chance allows without a digest: one candidate, and the
// chance candidates of every class up to its own under 1 in 1000.
::testing::AssertionResult written_by_the_rule(const std::string& out, std::uint64_t n, std::uint64_t target) {
  std::vector<std::string> candidates;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(", md5 ") != std::string::npos) candidates.push_back(line);
  }
  if (candidates.size() != 1) return ::testing::AssertionFailure() << "written from " << candidates.size() << " candidates";
  const MendClass found = class_of_line(candidates[0]);
  double chance = 0;
  if (found == MendClass::Cut) {
    chance = chance_candidates(MendClass::Cut, target);
  } else {
    for (const MendClass c : {MendClass::OneBit, MendClass::OneByte, MendClass::Burst, MendClass::TwoBits, MendClass::ThreeBits}) {
      chance += chance_candidates(c, n);
      if (c == found) break;
    }
  }
  if (chance >= CHANCE_TO_WRITE_UNCONFIRMED) return ::testing::AssertionFailure() << "written at chance " << chance;
  return ::testing::AssertionSuccess();
}

TEST(RunRandomDamage, MendedWithTheDigestAndNeverWrittenWrong) {
  constexpr unsigned SEED = 20270103;
  std::mt19937_64 rng(SEED);
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  for (int trial = 0; trial < 1000; ++trial) {
    // Sizes from 1 B to 1 MiB, most of them small: 2^(20 u^2).
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto n = static_cast<std::size_t>(std::max(1.0, std::floor(std::exp2(20 * u * u))));
    std::string good(n, '\0');
    for (char& c : good) c = static_cast<char>(rng());
    std::string bad = good;
    const auto flip = [&](std::uint64_t bit) { bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8))); };
    // Two and three scattered bits only where the class is tried here.
    std::vector<Damage> kinds = {Damage::OneBit, Damage::OneByte, Damage::Burst, Damage::Cut};
    if (n >= 16) kinds.push_back(Damage::None);
    if (n >= 3 && n <= (64 << 10)) kinds.push_back(Damage::TwoBits);
    if (n >= 3 && n <= 512) kinds.push_back(Damage::ThreeBits);
    const Damage kind = kinds[rng() % kinds.size()];
    const std::uint64_t bits = 8 * n;
    switch (kind) {
      case Damage::OneBit: flip(rng() % bits); break;
      case Damage::OneByte: bad[rng() % n] = static_cast<char>(bad[rng() % n] ^ (1 + rng() % 255)); break;
      case Damage::Burst: {
        const std::uint64_t first = rng() % bits, len = 2 + rng() % 15;
        for (std::uint64_t k = 0; k < len && first + k < bits; ++k) {
          if (k == 0 || k == len - 1 || rng() % 2) flip(first + k);
        }
        break;
      }
      case Damage::TwoBits: flip(rng() % bits), flip(rng() % bits); break;
      case Damage::ThreeBits: flip(rng() % bits), flip(rng() % bits), flip(rng() % bits); break;
      case Damage::Cut: {
        std::string extra(1 + rng() % 300, '\0');
        for (char& c : extra) c = static_cast<char>(rng());
        bad.insert(rng() % (n + 1), extra);
        break;
      }
      case Damage::None:
        // Four bytes changed, a quarter of the file apart or more: more
        // bits and wider than any class holds.
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t at = k * (n / 4) + rng() % (n / 4 - 3);
          bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
        }
        break;
    }
    if (bad == good) continue;
    SCOPED_TRACE(::testing::Message() << "seed " << SEED << " trial " << trial << " n " << n << " damage "
                                      << static_cast<int>(kind));
    write_file(dir / "in", bad);
    const digest::Algorithm algorithm = digest::ALGORITHMS[rng() % std::size(digest::ALGORITHMS)];
    // --max-candidates bounds the hashing of chance candidates, so that
    // large files stay quick; every class damaged here is still tried.
    const std::vector<std::string> args = {"--max-flips", kind == Damage::ThreeBits ? "3" : "2",
                                           "--max-candidates", "100", in, std::to_string(n),
                                           testing_support::hex32(testing_support::crc_of(good)), out};
    std::filesystem::remove(dir / "out");
    std::vector<std::string> confirmed_args = args;
    confirmed_args.push_back(digest_hex(good, algorithm));
    const Outcome confirmed = run_in_process(confirmed_args);
    ASSERT_EQ(confirmed.err, "");
    if (kind == Damage::None) {
      EXPECT_EQ(confirmed.status, 3) << confirmed.out;
      EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    } else {
      ASSERT_EQ(confirmed.status, 0) << confirmed.out;
      EXPECT_TRUE(read_file(dir / "out") == good);
    }
    std::filesystem::remove(dir / "out");
    const Outcome unconfirmed = run_in_process(args);
    ASSERT_EQ(unconfirmed.err, "");
    ASSERT_TRUE(unconfirmed.status == 0 || unconfirmed.status == 3) << unconfirmed.status;
    EXPECT_EQ(unconfirmed.status == 0, std::filesystem::exists(dir / "out"));
    if (unconfirmed.status == 0 && read_file(dir / "out") != good) {
      // Only a lone chance candidate may be written, and only as the rule allows.
      EXPECT_TRUE(written_by_the_rule(unconfirmed.out, n, n)) << unconfirmed.out;
    }
    if (unconfirmed.status == 0) {
      EXPECT_TRUE(written_by_the_rule(unconfirmed.out, bad.size(), n)) << unconfirmed.out;
    }
  }
}

}  // namespace
}  // namespace crcmend
