/*
 * Runs the sweep on cores held in memory and compares its lines, the images it writes and the
 * arithmetic beneath them. Most tests take the CRC-32 of one known placement, pass it as the
 * target and expect that placement back. With lead zero bytes in front of the core, a line says
 * "pad" lead - core_start, or "drop" core_start - lead when that would be negative, and lines come
 * in order of falling lead. Two randomized tests compare against the oracles in sweep_oracle.h;
 * their generators have fixed seeds, so a failing round can be repeated. Tests that need several
 * matches in a tiny image use a five-byte core whose bare register is 0.
 */
#include "zerofit/src/sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "common/testing/run_program.h"
#include "crc32/gf32.h"
#include "zerofit/tests/images.h"
#include "zerofit/tests/sweep_oracle.h"

namespace zerofit {
namespace {

std::uint32_t crc_of(const std::vector<std::uint8_t>& bytes) { return crc32::crc32_of(bytes); }

// The lines of a sweep that must go through to its end.
std::string swept(const std::vector<std::uint8_t>& core, std::uint64_t core_start, std::uint64_t size,
                  std::uint32_t crc, std::optional<std::string> outfile = std::nullopt) {
  // The stop is dereferenced only in the failure message, which is evaluated only when there is a
  // stop. A failed expectation does not end the test, so the caller still compares whatever lines
  // came out.
  std::ostringstream out;
  const Core found{core_start, core.size(), crc_of(core)};
  const auto stop = sweep(found, {core}, size, crc, outfile, out);
  EXPECT_FALSE(stop) << "stopped: " << stop->line.value_or("(quiet)");
  return out.str();
}

// Three bytes in six leave three bytes of fill, so lead runs 3, 2, 1, 0. With core_start 1 those
// are pad 2, pad 1, pad 0 and drop 1, one target CRC for each, and the last target belongs to none
// of them.
TEST(Sweep, WorkedExampleFindsEachPlacement) {
  const std::vector<std::uint8_t> core = {0x61, 0x62, 0x63};
  struct Case {
    std::uint32_t crc;
    std::string line;
  };
  const Case cases[] = {{0x7BA73973, "pad 2\n"}, {0x37DB16EF, "pad 1\n"},
                        {0xCE2EB5AF, "pad 0\n"}, {0xB80B019C, "drop 1\n"},
                        {0x12345678, "found no match\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(swept(core, 1, 6, c.crc), c.line);
  }
  EXPECT_EQ(crc32::zero_run(6).crc(), 0xB1C2A1A3u);
}

TEST(Sweep, AgreesWithTheStepByStepSweep) {
  std::mt19937 rng(3);
  // Uniform enough over [lo, 255]: byte(1) is never zero, which the ends of a core in zero fill
  // must not be.
  const auto byte = [&](int lo) { return static_cast<std::uint8_t>(lo + rng() % (256 - lo)); };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> core;
    if (round % 5 == 0) {
      // b, then crc_table[b] little-endian: a bare register of 0, so every
      // placement has one CRC.
      const std::uint8_t b = byte(1);
      core = {b};
      // Starting from 0, the byte b leaves crc_table[b] in the register. Each following byte
      // equals the register's low byte, so the table index is 0 and the register only shifts;
      // after four of them it is empty.
      for (int i = 0; i < 4; ++i) core.push_back(static_cast<std::uint8_t>(crc32::crc_table[b] >> (8 * i)));
    } else {
      core.resize(1 + rng() % 6);
      for (auto& c : core) c = byte(0);
      // A core is what remains once the fill is stripped, so both ends must be nonzero, while
      // zeros inside are allowed. With a single byte, front and back are the same element.
      core.front() = byte(1);
      core.back() = byte(1);
    }
    const std::uint64_t total_pad = rng() % 200;
    const std::uint64_t size = core.size() + total_pad;
    // Drawn independently of the padding, so that core_start falls on both sides of the lead and
    // both pad and drop lines occur.
    const std::uint64_t core_start = rng() % 250;
    std::uint32_t target;
    switch (round % 4) {
      case 0: target = crc_of(image(0, core, size)); break;          // the last placement
      case 1: target = crc_of(image(total_pad, core, size)); break;  // the first
      case 2: target = crc_of(image(rng() % (total_pad + 1), core, size)); break;
      // Rounds 3, 11, 19 and so on aim at the CRC of an all-zero image, which matches at every
      // placement if the core's register is 0 and at none otherwise. Round 35 is also a multiple
      // of 5, so it takes the first path. Rounds 7, 15 and so on aim at a random value.
      default: target = round % 8 == 3 ? crc_of(std::vector<std::uint8_t>(size, 0)) : rng();
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", size " << size);
    ASSERT_EQ(swept(core, core_start, size, target), oracle_sweep(core, core_start, size, target));
  }
}

// In 0xFF fill, against every image built, fill and all, and hashed; cores
// with 0xFF and zero bytes inside and zeros at their edges.
TEST(Sweep, AgreesWithEveryImageBuiltInOnesFill) {
  std::mt19937 rng(9);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> core(1 + rng() % 8);
    for (auto& c : core) c = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng() % 3 == 0 ? 0 : rng());
    // Here the fill is 0xFF, so only 0xFF is barred from the ends; a zero there is core content
    // and must not be taken for padding.
    if (core.front() == 0xFF) core.front() = 0;
    if (core.back() == 0xFF) core.back() = 0x11;
    // These are the complements of 01 96 30 07 77. Inverting a whole image turns the 0xFF fill
    // into zeros and this core into that one, and inversion changes the CRC-32 of equally long
    // images by one constant, so the placements still agree.
    if (round % 5 == 0) core = {0xFE, 0x69, 0xCF, 0xF8, 0x88};  // every placement one CRC-32
    const std::uint64_t size = core.size() + rng() % 80;
    std::uint32_t target = static_cast<std::uint32_t>(rng());
    if (round % 4 != 0) target = crc_of(image(rng() % (size - core.size() + 1), core, size, 0xFF));
    SCOPED_TRACE(::testing::Message() << "round " << round << ", size " << size);
    std::ostringstream out;
    SweepOptions options;
    options.fill = Fill::Ones;
    const auto stop = sweep(Core{3, core.size(), crc_of(core)}, {core}, size, target, std::nullopt, out, options);
    ASSERT_FALSE(stop);
    ASSERT_EQ(out.str(), built_images_sweep(core, 3, size, target, 0xFF));
  }
}

TEST(Sweep, EveryPlacementMatchesForACoreWithZeroRegister) {
  // 01 followed by crc_table[1] little-endian: its bare register is 0, so
  // every image has the CRC of all zeros.
  const std::vector<std::uint8_t> core = {0x01, 0x96, 0x30, 0x07, 0x77};
  const std::uint32_t zeros_crc = crc32::zero_run(8).crc();
  // A register of 0 stays 0 through any number of zero bytes, which is why the position of this
  // core cannot affect the CRC.
  EXPECT_EQ(bare_register(crc_of(core), core.size()), 0u);
  EXPECT_EQ(swept(core, 2, 8, zeros_crc), "pad 1\npad 0\ndrop 1\ndrop 2\n");

  testing_support::TempDir dir;
  const std::string out = (dir / "image").string();
  // All four placements still match, but with an outfile the sweep ends at the first, the one with
  // the largest lead.
  EXPECT_EQ(swept(core, 2, 8, zeros_crc, out), "pad 1\n");
  const auto written = testing_support::read_file(out);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(written, std::string("\0\0\0\x01\x96\x30\x07\x77", 8));
}

// With no room for fill the only lead is 0. A core that already starts at 0 is reported as "pad
// 0", not "drop 0".
TEST(Sweep, CoreFillingTheWholeImage) {
  const std::vector<std::uint8_t> core = {1, 2, 3};
  EXPECT_EQ(swept(core, 4, 3, crc_of(core)), "drop 4\n");
  EXPECT_EQ(swept(core, 0, 3, crc_of(core)), "pad 0\n");
}

// Past 2^32 - 1 placements a match repeats every 2^32 - 1 bytes: one line
// each, largest lead_pad first, and each line's image has the target CRC.
TEST(Sweep, ImagesFarBeyondMemoryListEveryRepeat) {
  std::vector<std::uint8_t> core(1024);
  std::mt19937 rng(5);
  // Setting the low bit makes every byte nonzero, so the core has no zeros at its ends.
  for (auto& c : core) c = static_cast<std::uint8_t>(rng() | 1);
  const std::uint64_t size = std::uint64_t{1} << 40;
  const std::uint64_t total_pad = size - core.size();
  // Leaves 123456789 zeros behind the core. That is less than one period of 2^32 - 1, so it is the
  // smallest match and the first line.
  const std::uint64_t lead = total_pad - 123456789;
  const std::uint32_t target = image_crc(lead, core, total_pad - lead);

  const std::string lines = swept(core, 10, size, target);
  std::istringstream in(lines);
  std::string word;
  std::uint64_t n = 0, expected_lead = lead, count = 0;
  // Reading "found no match" fails at the number and ends the loop with count 0, which the check
  // after the loop catches.
  while (in >> word >> n) {
    ASSERT_EQ(word, "pad");
    EXPECT_EQ(n + 10, expected_lead);
    EXPECT_EQ(image_crc(n + 10, core, total_pad - n - 10), target);
    // After the last line this unsigned value wraps below zero, but nothing compares it again.
    expected_lead -= crc32::GF_ORDER;
    ++count;
  }
  // 2^40 is 256 periods plus 256, and taking off the core and the 123456789 leaves a little under
  // 256 periods. The quotient is therefore 255, and with the first match there are 256 lines.
  EXPECT_EQ(count, (total_pad - 123456789) / crc32::GF_ORDER + 1);
}

TEST(Sweep, WritesALargeImageSparse) {
  const std::vector<std::uint8_t> core = {5, 6, 7, 8};
  const std::uint64_t size = std::uint64_t{1} << 34;
  // The matches have 1000 + j * (2^32 - 1) zeros behind the core. j = 3 still fits in 2^34 - 4
  // bytes of fill and j = 4 does not.
  const std::uint64_t lead = size - core.size() - 1000;  // the first of four matches
  const std::uint32_t target = image_crc(lead, core, size - lead - core.size());
  testing_support::TempDir dir;
  const std::string out = (dir / "image").string();
  EXPECT_EQ(swept(core, 0, size, target, out), "pad " + std::to_string(lead) + "\n");

  const int fd = ::open(out.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
  // st_blocks counts units of 512 bytes, so this allows under 1 MiB on disk for a 16 GiB image. It
  // needs a temporary directory on a file system that supports holes.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // holes, apart from the core's block
  std::uint8_t around[8];
  // Eight bytes from two before the core: two zeros, the four core bytes and two zeros behind, so
  // a core written off by one shows up.
  ASSERT_EQ(::pread(fd, around, sizeof around, static_cast<off_t>(lead - 2)), 8);
  EXPECT_EQ(std::vector<std::uint8_t>(around, around + 8),
            (std::vector<std::uint8_t>{0, 0, 5, 6, 7, 8, 0, 0}));
  ::close(fd);
}

// The digest of one of the small images, hashed whole.
digest::Digest image_digest(digest::Algorithm algorithm, std::uint64_t lead,
                            std::span<const std::uint8_t> core, std::uint64_t size) {
  // finish is called on the hasher as an rvalue, which uses it up, so each image gets its own.
  digest::Hasher hasher(algorithm);
  hasher.update(image(lead, core, size));
  return std::move(hasher).finish();
}

// Every placement of a core whose register is 0 has the target CRC-32: the
// target digest, of the second image, picks that one. Each line names its
// image's digest; without an outfile every match is hashed and listed, with
// one the sweep ends at the image written.
TEST(SweepByDigest, PicksTheImageWithTheTargetDigest) {
  const std::vector<std::uint8_t> core = {0x01, 0x96, 0x30, 0x07, 0x77};
  const std::uint32_t zeros_crc = crc32::zero_run(8).crc();
  const std::vector<std::string> pads = {"pad 1", "pad 0", "drop 1", "drop 2"};  // lead 3 down to 0
  testing_support::TempDir dir;
  const std::string out = (dir / "image").string();
  for (const digest::Algorithm algorithm : digest::ALGORITHMS) {
    SCOPED_TRACE(digest::algorithm_name(algorithm));
    const digest::Digest target = image_digest(algorithm, 2, core, 8);
    std::string all, to_target;
    for (std::uint64_t i = 0; i < 4; ++i) {
      const digest::Digest d = image_digest(algorithm, 3 - i, core, 8);
      std::string line = pads[i] + ", " + std::string(digest::algorithm_name(algorithm)) + " " + d.hex();
      // Index 1 is lead 2, the image the target digest was taken from; the other three lines carry
      // the mismatch.
      if (i != 1) line += " != " + target.hex() + ", skipping";
      all += line + "\n";
      // With an outfile the sweep rejects lead 3, writes lead 2 and stops, so only these two lines
      // are expected.
      if (i <= 1) to_target += line + "\n";
    }
    const Core found{2, core.size(), crc_of(core)};
    std::ostringstream lines;
    // The braces fill SweepOptions by position: the digest is its first field, and the rest keep
    // their defaults.
    EXPECT_FALSE(sweep(found, {core}, 8, zeros_crc, std::nullopt, lines, {target}));
    EXPECT_EQ(lines.str(), all);

    std::ostringstream written;
    EXPECT_FALSE(sweep(found, {core}, 8, zeros_crc, out, written, {target}));
    EXPECT_EQ(written.str(), to_target);
    EXPECT_EQ(testing_support::read_file(out), std::string("\0\0\x01\x96\x30\x07\x77\0", 8));
    // The next algorithm must create the file itself, or a leftover image could pass for its
    // result.
    std::filesystem::remove(out);
  }
}

// A digest that no match has: every match is listed as skipped and nothing
// is written; "found no match" still means no placement had the CRC-32.
TEST(SweepByDigest, NoImageWithTheDigestWritesNothing) {
  const std::vector<std::uint8_t> core = {0x01, 0x96, 0x30, 0x07, 0x77};
  const Core found{2, core.size(), crc_of(core)};
  const digest::Digest other = *digest::parse_hex("00000000000000000000000000000000");
  testing_support::TempDir dir;
  const std::string out = (dir / "image").string();
  std::ostringstream lines;
  EXPECT_FALSE(sweep(found, {core}, 8, crc32::zero_run(8).crc(), out, lines, {other}));
  std::istringstream in(lines.str());
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_TRUE(line.ends_with(" != 00000000000000000000000000000000, skipping")) << line;
  }
  EXPECT_EQ(count, 4);
  EXPECT_FALSE(std::filesystem::exists(out));

  std::ostringstream none;
  // No placement has this CRC-32, so there is no image to hash and no line with a digest.
  EXPECT_FALSE(sweep(found, {core}, 8, 0x12345678, out, none, {other}));
  EXPECT_EQ(none.str(), "found no match\n");
}

// The note for a person at a terminal: only when an image was written
// without a digest and more placements matched; the lines stay as they are.
TEST(SweepNote, OnlyWhenAnImageWasWrittenAmongSeveral) {
  EXPECT_EQ(several_matches_note(4),
            "4 placements match; the first was written. Give the image's MD5, SHA-1 or SHA-256 as a fifth "
            "argument to write the one that has it.\n");
  const std::vector<std::uint8_t> core = {0x01, 0x96, 0x30, 0x07, 0x77};
  const std::uint32_t all_match = crc32::zero_run(8).crc();
  // The core 1, 2, 3 at lead 0 in eight bytes. The cases below use core_start 2, hence "drop 2".
  const std::uint32_t one_match = crc_of(image(0, std::vector<std::uint8_t>{1, 2, 3}, 8));
  testing_support::TempDir dir;
  const std::string out = (dir / "image").string();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> core;
    std::uint32_t crc;
    std::optional<std::string> outfile;
    std::optional<digest::Digest> target;
    std::string lines, note;
  };
  const Case cases[] = {
      {"written among four", core, all_match, out, std::nullopt, "pad 1\n", several_matches_note(4)},
      {"no outfile", core, all_match, std::nullopt, std::nullopt, "pad 1\npad 0\ndrop 1\ndrop 2\n", ""},
      {"the only match", {1, 2, 3}, one_match, out, std::nullopt, "drop 2\n", ""},
      {"chosen by its digest", core, all_match, out, image_digest(digest::Algorithm::Md5, 3, core, 8),
       "pad 1, md5 " + image_digest(digest::Algorithm::Md5, 3, core, 8).hex() + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream lines, terminal;
    const Core this_core{2, c.core.size(), crc_of(c.core)};
    // Positional again: the digest, then the terminal stream. Two separate streams show that the
    // note never mixes with the lines.
    EXPECT_FALSE(sweep(this_core, {c.core}, 8, c.crc, c.outfile, lines, {c.target, &terminal}));
    EXPECT_EQ(lines.str(), c.lines);
    EXPECT_EQ(terminal.str(), c.note);
  }
}

TEST(CheckedLine, PlacementLineThenTheVerdict) {
  const digest::Digest d = *digest::parse_hex("900150983cd24fb0d6963f7d28e17f72");
  // Given in upper case on purpose: the expected line has it in lower case, as digests are
  // printed.
  const digest::Digest t = *digest::parse_hex("0CC175B9C0F1B6A831C399E269772661");
  EXPECT_EQ(checked_line(5, 2, d, d), "pad 3, md5 900150983cd24fb0d6963f7d28e17f72\n");
  EXPECT_EQ(checked_line(0, 7, d, t),
            "drop 7, md5 900150983cd24fb0d6963f7d28e17f72 != 0cc175b9c0f1b6a831c399e269772661, skipping\n");
}

TEST(PlacementLine, PadsOrDrops) {
  EXPECT_EQ(placement_line(5, 2), "pad 3\n");
  EXPECT_EQ(placement_line(2, 2), "pad 0\n");
  // The distance needs all 64 bits; a signed difference could not hold it.
  EXPECT_EQ(placement_line(0, UINT64_MAX), "drop 18446744073709551615\n");
}

TEST(MatchingPlacements, ProgressionsAndDegenerateCases) {
  const std::uint32_t core_reg = 0x12345678;
  // Carries the core's register through k zero bytes, so the answer for each case is known to be
  // k, up to whole periods.
  const auto image_reg_at = [&](std::uint64_t k) {
    return static_cast<std::uint32_t>(crc32::extend_by_zeros(crc32::Register{core_reg}, k));
  };
  struct Case {
    const char* what;
    std::uint32_t core_reg, image_reg;
    std::uint64_t max_k;
    std::uint64_t first, step, count;  // count 0: first and step not compared
  };
  // Bounds are inclusive. From first 7, a max_k of three periods plus 7 admits 7 and three
  // repeats, and one less loses the last. A nonzero register never reaches 0 through zero bytes,
  // and 0 never leaves it, so those cases match everywhere or nowhere. The last case counts max_k
  // + 1 = UINT64_MAX, the largest number count can hold.
  const Case cases[] = {
      {"one solution", core_reg, image_reg_at(40), 100, 40, crc32::GF_ORDER, 1},
      {"solution at max_k", core_reg, image_reg_at(100), 100, 100, crc32::GF_ORDER, 1},
      {"solution at 0", core_reg, core_reg, 0, 0, crc32::GF_ORDER, 1},
      {"solution past max_k", core_reg, image_reg_at(101), 100, 0, 0, 0},
      {"repeats every 2^32 - 1", core_reg, image_reg_at(7), 3 * crc32::GF_ORDER + 7, 7, crc32::GF_ORDER, 4},
      {"last repeat just out of reach", core_reg, image_reg_at(7), 3 * crc32::GF_ORDER + 6, 7, crc32::GF_ORDER, 3},
      {"image register 0 is out of reach", core_reg, 0, UINT64_MAX - 1, 0, 0, 0},
      {"core register 0: all", 0, 0, 1000, 0, 1, 1001},
      {"core register 0: none", 0, 5, 1000, 0, 0, 0},
      {"core register 0: all of a huge image", 0, 0, UINT64_MAX - 1, 0, 1, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Placements got = matching_placements(c.core_reg, c.image_reg, c.max_k);
    EXPECT_EQ(got.count, c.count);
    if (c.count != 0) {
      EXPECT_EQ(got.first, c.first);
      EXPECT_EQ(got.step, c.step);
    }
  }
}

}  // namespace
}  // namespace zerofit
