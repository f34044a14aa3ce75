// Runs the built crcmend on files made here and compares exactly what it
// prints, its exit status and the files it leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "common/testing/run_program.h"
#include "crc32/crc32.h"
#include "crcmend/src/bits.h"
#include "crcmend/src/search.h"
#include "digest/digest.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

Outcome crcmend(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(CRCMEND_PATH, args, options);
}

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string digest_hex(const std::string& bytes, digest::Algorithm algorithm) {
  digest::Hasher hasher(algorithm);
  hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return std::move(hasher).finish().hex();
}
std::string md5_hex(const std::string& bytes) { return digest_hex(bytes, digest::Algorithm::Md5); }

const std::string USAGE =
    "Usage: crcmend [--max-flips 1|2|3] [--max-candidates N] [--bad OFFSET+LENGTH]...\n"
    "               FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]\n"
    "       crcmend --dumps [--max-candidates N] FILE1 FILE2 [FILE3 ...]\n"
    "               TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]\n"
    "       crcmend -h | --help | -V | --version\n";
const std::string NOT_FOUND = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

class Crcmend : public ::testing::Test {
 protected:
  // A 4 KiB file and its copy with bit 3 of byte 1000 flipped.
  void SetUp() override {
    good_ = random_text(4096, 1);
    bad_ = good_;
    bad_[1000] = static_cast<char>(bad_[1000] ^ 0x08);
    write_file(dir_ / "bad", bad_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string flip_line() const {
    char was[5], is[5];
    std::snprintf(was, sizeof was, "0x%02x", static_cast<unsigned char>(bad_[1000]));
    std::snprintf(is, sizeof is, "0x%02x", static_cast<unsigned char>(good_[1000]));
    return std::string("flip bit 3 of byte 1000 (") + was + " -> " + is + ")";
  }
  TempDir dir_;
  std::string good_, bad_;
};

TEST_F(Crcmend, HelpVersionAndUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h", "x"}, {"a", "--version"}, {"-V"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome got = crcmend(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    if (args.back() == "--version" || args.back() == "-V") {
      EXPECT_EQ(got.out, "crcmend " REPAIR_VERSION "\n");
    } else {
      for (const char* needed : {"Usage:", "TARGET_DIGEST", "--max-flips", "--max-candidates", "crcmend(1)",
                                 "1 in 1000", "Exit status"}) {
        EXPECT_NE(got.out.find(needed), std::string::npos) << needed;
      }
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "error: expected FILE TARGET_SIZE TARGET_CRC [OUTFILE [TARGET_DIGEST]]"},
      {{"f", "12x", "0"}, "error: bad TARGET_SIZE \"12x\""},
      {{"--what", "f", "1", "0"}, "error: unknown option \"--what\""},
      {{"f", "1", "0", "o", "zz"}, "error: bad TARGET_DIGEST \"zz\""},
      {{"--bad", "4095+2", "f", "4096", "0"}, "error: --bad 4095+2 reaches past TARGET_SIZE 4096"},
  };
  for (const Case& c : cases) {
    const Outcome got = crcmend(c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.line + "\n" + USAGE);
  }
}

// One flipped bit in 4 KiB: with no digest it is written (the chance
// candidates are far under 1 in 1000), with the right digest too, and
// with a wrong one nothing is written and every class is tried.
TEST_F(Crcmend, OneFlippedBitWithAndWithoutADigest) {
  const std::string size = std::to_string(good_.size()), crc = hex32(crc_of(good_));
  const std::string md5 = md5_hex(good_), sha256 = digest_hex(good_, digest::Algorithm::Sha256);

  Outcome got = crcmend({path("bad"), size, crc, path("out")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, flip_line() + ", md5 " + md5 + "\n  wrote \"" + path("out") + "\"\n");
  EXPECT_EQ(read_file(dir_ / "out"), good_);
  std::filesystem::remove(dir_ / "out");

  got = crcmend({path("bad"), size, crc, path("out"), sha256});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, flip_line() + ", sha256 " + sha256 + "\n  wrote \"" + path("out") + "\"\n");
  EXPECT_EQ(read_file(dir_ / "out"), good_);
  std::filesystem::remove(dir_ / "out");

  // Listed without OUTFILE: status 0, nothing written.
  got = crcmend({path("bad"), size, crc, "", md5});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, flip_line() + ", md5 " + md5 + "\n");
  EXPECT_EQ(testing_support::names_in(dir_.path()), std::vector<std::string>{"bad"});

  const std::string wrong(32, '0');
  got = crcmend({"--max-flips", "2", path("bad"), size, crc, path("out"), wrong});
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.out.starts_with(flip_line() + ", md5 " + md5 + " != " + wrong + ", skipping\n")) << got.out;
  EXPECT_TRUE(got.out.ends_with("nothing repaired: no candidate has the TARGET_DIGEST; tried one flipped bit, one wrong "
                                "byte, a burst of up to 16 bits, two flipped bits\n"))
      << got.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(Crcmend, AlreadyRightShorterAndLonger) {
  write_file(dir_ / "good", good_);
  const std::string size = std::to_string(good_.size()), crc = hex32(crc_of(good_));
  Outcome got = crcmend({path("good"), size, crc, path("out")});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "already right: crc " + crc + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));

  got = crcmend({path("good"), std::to_string(good_.size() + 1), crc});
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, "nothing repaired: FILE is 4096 bytes, shorter than 4097, and no class adds bytes\n");

  // A 512-byte header in front, and 100 bytes of garbage inside.
  for (const std::uint64_t at : {0u, 2345u}) {
    SCOPED_TRACE(at);
    std::string longer = good_;
    longer.insert(at, random_text(at == 0 ? 512 : 100, 9));
    write_file(dir_ / "long", longer);
    const std::string cut = "cut " + std::to_string(longer.size() - good_.size()) + " bytes at " + std::to_string(at);
    got = crcmend({path("long"), size, crc, path("out")});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, cut + ", md5 " + md5_hex(good_) + "\n  wrote \"" + path("out") + "\"\n");
    EXPECT_EQ(read_file(dir_ / "out"), good_);
  }
}

// Two flipped bits in 2 KiB: the class holds chance candidates (about
// 0.5), so without a digest the pair may be listed but is not written;
// the digest picks it.
TEST_F(Crcmend, TwoFlippedBitsNeedTheDigest) {
  std::string bad = good_.substr(0, 2048);
  const std::string good = bad;
  bad[3] = static_cast<char>(bad[3] ^ 0x01);
  bad[2000] = static_cast<char>(bad[2000] ^ 0x80);
  write_file(dir_ / "two", bad);
  const std::string size = "2048", crc = hex32(crc_of(good));
  Outcome got = crcmend({"--max-flips", "2", path("two"), size, crc, path("out")});
  EXPECT_EQ(got.status, 3);
  EXPECT_NE(got.out.find("flip bit 0 of byte 3 and bit 7 of byte 2000"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("nothing written: "), std::string::npos) << got.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));

  got = crcmend({"--max-flips", "2", path("two"), size, crc, path("out"), md5_hex(good)});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(read_file(dir_ / "out"), good);
}

// Two flipped bits in 8 KiB whose syndrome (which depends on where they
// are alone) also fits a chance pair, and fits no burst: with
// --max-candidates 1 the class, expected to hold less than one candidate,
// is searched and stopped before any candidate is hashed; with a larger
// limit the pair is found.
TEST_F(Crcmend, MaxCandidatesStopsAClassThatFindsMore) {
  const std::size_t n = 8192;
  const std::string good = random_text(n, 11);
  std::string bad;
  for (std::size_t second = 5000; second < n; ++second) {
    bad = good;
    bad[3] = static_cast<char>(bad[3] ^ 0x01);
    bad[second] = static_cast<char>(bad[second] ^ 0x80);
    const std::uint32_t s = crc_of(bad) ^ crc_of(good);
    if (crcmend::two_bit_mends(n, s).size() >= 2 && crcmend::burst_mends(n, s).empty()) break;
  }
  write_file(dir_ / "two", bad);
  const std::vector<std::string> args = {path("two"), std::to_string(n), hex32(crc_of(good)), path("out"), md5_hex(good)};
  std::vector<std::string> limited = {"--max-flips", "2", "--max-candidates", "1"};
  limited.insert(limited.end(), args.begin(), args.end());
  Outcome got = crcmend(limited);
  EXPECT_EQ(got.status, 3) << got.err;
  EXPECT_EQ(got.out,
            "two flipped bits: stopped, more than --max-candidates 1 candidates\n"
            "nothing repaired: no candidate; tried one flipped bit, one wrong byte, a burst of up to 16 bits\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
  limited[3] = "1000";
  got = crcmend(limited);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(read_file(dir_ / "out"), good);
}

// Two flipped bits in 1 MiB under an address-space limit that leaves no
// room for the table of every bit's term: the class's line says its size,
// and the run ends with one line saying it did not fit, status 1.
TEST_F(Crcmend, ATableThatDoesNotFitEndsTheRun) {
#if defined(TESTING_UNDER_ASAN) || TESTING_EMULATED
  GTEST_SKIP() << "an address-space limit is not for a sanitized or emulated program";
#endif
  std::string good = random_text(1 << 20, 14), bad = good;
  bad[100] = static_cast<char>(bad[100] ^ 0x01);
  bad[900000] = static_cast<char>(bad[900000] ^ 0x02);
  write_file(dir_ / "big", bad);
  testing_support::RunOptions limited;
  limited.address_space_limit = std::uint64_t{100} << 20;
  const Outcome got =
      crcmend({"--max-flips", "2", path("big"), std::to_string(good.size()), hex32(crc_of(good)), "", md5_hex(good)}, limited);
  EXPECT_EQ(got.status, 1);
  // The last line is the class's, its time to hash as measured.
  const std::string last = got.out.substr(got.out.rfind('\n', got.out.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("two flipped bits: about 8192 chance candidates, ") &&
              last.ends_with(" to hash them; a table of 145 MiB\n"))
      << got.out;
  EXPECT_EQ(got.err, "error allocating memory: two flipped bits need a table of 145 MiB: Kind(OutOfMemory)\n");
}

// A copy of 600 MiB (all holes but a block at the start, one bit of it
// flipped) mended under an address-space limit of 256 MiB: it is read where
// it is needed, never held whole.
TEST_F(Crcmend, ACopyLargerThanMemoryIsReadInPlace) {
#if defined(TESTING_UNDER_ASAN) || TESTING_EMULATED
  GTEST_SKIP() << "an address-space limit is not for a sanitized or emulated program";
#endif
  const std::uint64_t size = std::uint64_t{600} << 20;
  const std::string head = random_text(4096, 15);
  std::string damaged = head;
  damaged[1000] = static_cast<char>(damaged[1000] ^ 0x04);
  testing_support::write_sparse(dir_ / "large", size, {{0, damaged}});
  const crc32::Crc crc = crc32::extend_by_zeros(crc32::Crc{crc_of(head)}, size - head.size());
  digest::Hasher sha256(digest::Algorithm::Sha256);
  sha256.update({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
  const std::vector<std::uint8_t> zeros(1 << 20);
  for (std::uint64_t at = head.size(); at < size; at += zeros.size()) {
    sha256.update(std::span(zeros).first(static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - at))));
  }
  const std::string digest = std::move(sha256).finish().hex();
  testing_support::RunOptions limited;
  limited.address_space_limit = std::uint64_t{256} << 20;
  const Outcome got = crcmend({path("large"), std::to_string(size), hex32(static_cast<std::uint32_t>(crc)), "", digest}, limited);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  char was[5], is[5];
  std::snprintf(was, sizeof was, "0x%02x", static_cast<unsigned char>(damaged[1000]));
  std::snprintf(is, sizeof is, "0x%02x", static_cast<unsigned char>(head[1000]));
  EXPECT_TRUE(got.out.ends_with(std::string("flip bit 2 of byte 1000 (") + was + " -> " + is + "), sha256 " + digest + "\n"))
      << got.out;
}

TEST_F(Crcmend, FailuresAreOneLine) {
  const std::string size = std::to_string(good_.size()), crc = hex32(crc_of(good_));
  Outcome got = crcmend({path("missing"), size, crc});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error opening FILE \"" + path("missing") + "\": " + NOT_FOUND + "\n");

  got = crcmend({dir_.path().string(), size, crc});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error reading FILE \"" + dir_.path().string() +
                         "\": Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n");

  got = crcmend({path("bad"), size, crc, path("no/such/out")});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error opening OUTFILE \"" + path("no/such/out") + "\": " + NOT_FOUND + "\n");
  EXPECT_EQ(got.out, "");

  got = crcmend({path("bad"), size, crc, "/dev/full"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, flip_line() + ", md5 " + md5_hex(good_) + "\n");
  EXPECT_EQ(got.err, "error writing OUTFILE \"/dev/full\": Os { code: 28, kind: StorageFull, message: \"No space left "
                     "on device\" }\n");

  // A kernel forced that no processor has: the run must not go on with
  // another one.
  testing_support::RunOptions bogus_kernel;
  bogus_kernel.env = {{"REPAIR_SLIDE_KERNEL", "fast"}};
  got = crcmend({path("bad"), size, crc}, bogus_kernel);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "error: REPAIR_SLIDE_KERNEL must be serial, portable, avx512 or gfni, not \"fast\"\n");

  testing_support::RunOptions to_full;
  to_full.stdout_to = "/dev/full";
  got = crcmend({path("bad"), size, crc}, to_full);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error writing standard output: Os { code: 28, kind: StorageFull, message: \"No space left on "
                     "device\" }\n");
}

// A pipe as FILE: read whole as it comes.
TEST_F(Crcmend, ReadsAPipe) {
  const Outcome got = testing_support::run_program(
      "/bin/sh", {"-c", "cat \"$1\" | \"$0\" /dev/stdin \"$2\" \"$3\"", CRCMEND_PATH, path("bad"),
                  std::to_string(good_.size()), hex32(crc_of(good_))});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, flip_line() + ", md5 " + md5_hex(good_) + "\n");
}

// SIGTERM while the repaired file is being written (paused at its first
// write): the earlier file is kept and no temporary file is left.
TEST_F(Crcmend, SigtermWhileWritingLeavesTheEarlierFile) {
  write_file(dir_ / "out", "before");
  int running = 0;
  auto options = testing_support::paused_at("write", 1, [&] { ::kill(running, SIGTERM); });
  const auto wait_for_pause = options.while_running;
  options.while_running = [&](int pid) {
    running = pid;
    wait_for_pause(pid);
  };
  const Outcome got = crcmend({path("bad"), std::to_string(good_.size()), hex32(crc_of(good_)), path("out")}, options);
  EXPECT_EQ(got.status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir_ / "out"), "before");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"bad", "out"}));
}

// The copy changed after the pass that gave its CRC-32 and before its
// candidate is hashed (paused at its second read from the start): without
// a TARGET_DIGEST the digest printed is the changed copy's own, so only the
// CRC-32 of the bytes written tells; nothing is written.
TEST_F(Crcmend, ACopyChangedBeforeItsCandidateIsHashedIsNotWritten) {
  const Outcome got = crcmend({path("bad"), std::to_string(good_.size()), hex32(crc_of(good_)), path("out")},
                              testing_support::paused_at("pread", 2, [&] { testing_support::overwrite(dir_ / "bad", 3000, "Z"); },
                                                         {{"FAULT_PATH", path("bad")}, {"FAULT_AT", "0"}}));
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_NE(got.err.find("the file changed while it was read"), std::string::npos) << got.err;
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"bad"});
}

// An OUTFILE in a directory that may not be written: refused before the
// file is read, as one line.
TEST_F(Crcmend, UnwritableOutfileIsRefusedFirst) {
  std::filesystem::create_directory(dir_ / "ro");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
  testing_support::RunOptions options;
  options.as_user = testing_support::NOBODY;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("bad").c_str(), 0644), 0);
  const Outcome got = crcmend({path("bad"), std::to_string(good_.size()), hex32(crc_of(good_)), path("ro/out")}, options);
  if (got.status == testing_support::CANNOT_SWITCH_USER) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "error opening OUTFILE \"" + path("ro/out") +
                         "\": Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }\n");
}

// Files of random sizes with random damage of each class, and of none
// (four random bytes changed). With the digest a damaged file of a class
// is always mended to the original, and one of no class is never written;
// without it, whatever is written is the original.
TEST_F(Crcmend, RandomDamageIsMendedOrLeftAlone) {
  std::mt19937 rng(36);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 1 + rng() % (trial < 40 ? 4096 : 65536);
    const std::string good = random_text(n, static_cast<unsigned>(rng()));
    std::string bad = good;
    const int kind = static_cast<int>(rng() % 6);
    const auto flip = [&](std::size_t bit) { bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8))); };
    switch (kind) {
      case 0: flip(rng() % (8 * n)); break;
      case 1: bad[rng() % n] = static_cast<char>(bad[rng() % n] ^ (1 + rng() % 255)); break;
      case 2: {
        const std::size_t at = rng() % (8 * n);
        for (std::size_t k = 0; k < 16 && at + k < 8 * n; ++k) {
          if (k == 0 || k == 15 || rng() % 2) flip(at + k);
        }
        break;
      }
      case 3: flip(rng() % (8 * n)), flip(rng() % (8 * n)); break;
      case 4: bad.insert(rng() % (n + 1), random_text(1 + rng() % 600, static_cast<unsigned>(rng()))); break;
      case 5: for (int k = 0; k < 4; ++k) bad[rng() % n] = static_cast<char>(rng()); break;
    }
    if (bad == good) continue;
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " n " << n << " kind " << kind);
    write_file(dir_ / "in", bad);
    const std::vector<std::string> args = {"--max-flips", "2", path("in"), std::to_string(n), hex32(crc_of(good)), path("out")};
    std::filesystem::remove(dir_ / "out");
    std::vector<std::string> with_digest = args;
    with_digest.push_back(md5_hex(good));
    const Outcome confirmed = crcmend(with_digest);
    if (kind < 5) {
      EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
      EXPECT_TRUE(read_file(dir_ / "out") == good);
    } else {
      EXPECT_TRUE(confirmed.status == 0 || confirmed.status == 3) << confirmed.err;
      if (confirmed.status == 0) {
        EXPECT_TRUE(read_file(dir_ / "out") == good);
      } else {
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
      }
    }
    std::filesystem::remove(dir_ / "out");
    const Outcome unconfirmed = crcmend(args);
    EXPECT_TRUE(unconfirmed.status == 0 || unconfirmed.status == 3) << unconfirmed.err;
    EXPECT_EQ(unconfirmed.status == 0, std::filesystem::exists(dir_ / "out"));
    if (unconfirmed.status == 0) {
      EXPECT_TRUE(read_file(dir_ / "out") == good);
    }
  }
}

}  // namespace

namespace {

std::string hex_byte(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

// Bytes 10 and 90 of a 100-byte file unknown (zeroed): the candidates are
// the pairs of values brute force finds, every one of 65536 built and
// hashed, in the order of the first changed byte; the digest then picks
// the original. Bytes the other classes would change there are not offered
// again.
TEST(CrcmendBad, TwoUnknownBytesGiveWhatBruteForceFinds) {
  TempDir dir;
  const std::string good = random_text(100, 3);
  std::string bad = good;
  bad[10] = bad[90] = 0;
  write_file(dir / "bad", bad);
  const std::uint32_t target = crc_of(good);
  std::vector<std::string> want;
  std::string file = bad;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      file[10] = static_cast<char>(a), file[90] = static_cast<char>(b);
      if (crc_of(file) == target) {
        want.push_back("set byte 10 to " + hex_byte(static_cast<unsigned char>(a)) + " (was 0x00) and byte 90 to " +
                       hex_byte(static_cast<unsigned char>(b)) + " (was 0x00), md5 " + md5_hex(file));
      }
    }
  }
  ASSERT_EQ(want.size(), 1u);  // 16 independent bits
  const std::string md5 = md5_hex(good), out = (dir / "out").string();
  const Outcome got = crcmend({"--bad", "10+1", "--bad=0x5a+0x1", (dir / "bad").string(), "100", hex32(target), out, md5});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want[0] + "\n  wrote \"" + out + "\"\n");
  EXPECT_EQ(read_file(dir / "out"), good);
}

// Four unknown bytes are 32 bits: one solution whatever the CRC, so as
// likely to be chance as not, and never written without a digest.
TEST(CrcmendBad, ThirtyTwoUnknownBitsAreSettledByTheDigestOnly) {
  TempDir dir;
  const std::string good = random_text(5000, 4);
  std::string bad = good;
  bad.replace(4096, 4, "\0\0\0\0", 4);
  write_file(dir / "bad", bad);
  const std::string size = "5000", crc = hex32(crc_of(good)), out = (dir / "out").string();
  std::string line = "set bytes 4096-4099 to ";
  for (int k = 0; k < 4; ++k) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(good[4096 + k]));
    line += (k ? " " : "") + std::string(two);
  }
  line += " (were 00 00 00 00), md5 " + md5_hex(good);
  Outcome got = crcmend({"--bad", "0x1000+4", (dir / "bad").string(), size, crc, out});
  EXPECT_EQ(got.status, 3) << got.err;
  EXPECT_EQ(got.out, line + "\nnothing written: 1 candidate, about 1 expected by chance: a TARGET_DIGEST would settle it\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  got = crcmend({"--bad", "0x1000+4", (dir / "bad").string(), size, crc, out, md5_hex(good)});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(read_file(dir / "out"), good);
}

// Four dumps of 3000 bytes: two errors outvoted three to one; at byte 300
// three values, the right one in two dumps of four, no majority; at 400 a
// tie of two against two. The two open bytes are chosen by the CRC.
TEST(CrcmendDumps, MajorityThenChoicesThenTheLines) {
  TempDir dir;
  const std::string good = random_text(3000, 5);
  std::vector<std::string> dumps(4, good);
  dumps[0][100] = 'x';                    // outvoted
  dumps[1][200] = 'y';                    // outvoted
  dumps[1][300] = 'a', dumps[2][300] = 'b';  // good, a, b, good: good has 2 of 4, no majority
  dumps[0][400] = 'c', dumps[3][400] = 'c';  // c, good, good, c: a tie
  std::vector<std::string> args = {"--dumps"};
  for (std::size_t k = 0; k < dumps.size(); ++k) {
    write_file(dir / ("d" + std::to_string(k + 1)), dumps[k]);
    args.push_back((dir / ("d" + std::to_string(k + 1))).string());
  }
  const std::string out = (dir / "out").string();
  for (const std::string& more : std::vector<std::string>{"3000", hex32(crc_of(good)), out, md5_hex(good)}) {
    args.push_back(more);
  }
  const Outcome got = crcmend(args);
  EXPECT_EQ(got.status, 0) << got.err;
  // Four dumps: 100 and 200 settled (three against one); 300 and 400 open.
  const std::string head = "dumps: 4 of 3000 bytes, 4 differ: 2 settled by a majority, 2 left to choose\n";
  ASSERT_EQ(got.out.substr(0, head.size()), head);
  const std::string tail = "take byte 300 from dump 1 (" + hex_byte(static_cast<unsigned char>(good[300])) +
                           ") and byte 400 from dump 2 (" + hex_byte(static_cast<unsigned char>(good[400])) + "), md5 " +
                           md5_hex(good) + "\n  wrote \"" + out + "\"\n";
  EXPECT_EQ(got.out.substr(head.size()), tail);
  EXPECT_EQ(read_file(dir / "out"), good);
}

TEST(CrcmendDumps, DumpsOfDifferentSizesOrTooUnlikeAreNotMended) {
  TempDir dir;
  const std::string good = random_text(5000, 6);
  write_file(dir / "a", good);
  write_file(dir / "short", good.substr(0, 4999));
  std::string unlike = good;
  for (std::size_t k = 0; k < unlike.size(); ++k) unlike[k] = static_cast<char>(~unlike[k]);
  write_file(dir / "unlike", unlike);
  const std::string crc = hex32(crc_of(good));
  struct Case {
    std::string second;
    std::string line;
    int status;
  };
  const Case cases[] = {
      {"short", "nothing repaired: FILE2 is 4999 bytes, FILE1 5000\n", 3},
      {"unlike", "nothing repaired: the dumps differ in more than 4096 bytes\n", 3},
  };
  for (const Case& c : cases) {
    const Outcome got = crcmend({"--dumps", (dir / "a").string(), (dir / c.second).string(), "5000", crc});
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, c.line);
  }
  const Outcome missing = crcmend({"--dumps", (dir / "a").string(), (dir / "none").string(), "5000", crc});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error opening FILE2 \"" + (dir / "none").string() + "\": " + NOT_FOUND + "\n");
  const Outcome wrong_size = crcmend({"--dumps", (dir / "a").string(), (dir / "a").string(), "4000", crc});
  EXPECT_EQ(wrong_size.status, 3);
  EXPECT_EQ(wrong_size.out, "dumps: 2 of 5000 bytes, 0 differ: 0 settled by a majority, 0 left to choose\n"
                            "nothing repaired: the dumps are 5000 bytes, not TARGET_SIZE 4000\n");
}

}  // namespace
