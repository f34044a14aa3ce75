// zerofit --fill ff: content inside the 0xFF fill of erased flash, answered
// and written as images built byte by byte and hashed say it must be.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/testing/bytes.h"
#include "common/testing/run_program.h"
#include "digest/digest.h"
#include "zerofit/tests/images.h"
#include "zerofit/tests/sweep_oracle.h"

namespace {

using testing_support::hex32;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string USAGE =
    "Usage: zerofit [--fill 00|ff] infile target_size target_crc [outfile [target_digest]]\n\n"
    "target_crc is hexadecimal, target_size is decimal.\n"
    "Example: zerofit in.bin 123400 326fbb3c out.bin\n";

Outcome zerofit(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(ZEROFIT_PATH, args, options);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The fill in front of the core that a "pad N" or "drop N" line means.
std::uint64_t lead_pad_of(const std::string& line, std::uint64_t core_start) {
  const bool pad = line.starts_with("pad ");
  const std::uint64_t n = std::stoull(line.substr(pad ? 4 : 5));
  return pad ? core_start + n : core_start - n;
}

// Cores with zero and 0xFF bytes inside, and zeros at their edges, which
// are content under 0xFF fill; the option in each place it may stand.
TEST(ZerofitFill, AgreesWithEveryImageBuiltAndHashed) {
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  std::mt19937 rng(31);
  const auto byte = [&] {
    const unsigned kind = rng() % 4;  // zeros and 0xFF bytes often
    return static_cast<std::uint8_t>(kind == 0 ? 0 : kind == 1 ? 0xFF : rng());
  };
  for (int round = 0; round < 32; ++round) {
    std::vector<std::uint8_t> core(1 + rng() % 40);
    for (auto& b : core) b = byte();
    if (core.front() == 0xFF) core.front() = round % 3 == 0 ? 0x00 : 0x5A;
    if (core.back() == 0xFF) core.back() = round % 3 == 1 ? 0x00 : 0xA5;
    const std::uint64_t lead_in = rng() % 20;
    write_file(in, text_of(std::vector<std::uint8_t>(lead_in, 0xFF)) + text_of(core) +
                       text_of(std::vector<std::uint8_t>(rng() % 20, 0xFF)));
    const std::uint64_t size = core.size() + rng() % 60;
    std::uint32_t target = static_cast<std::uint32_t>(rng());
    if (round % 4 != 0) {
      target = crc32::crc32_of(zerofit::image(rng() % (size - core.size() + 1), core, size, 0xFF));
    }
    const bool with_outfile = round % 2 == 0;
    std::vector<std::string> args{in, std::to_string(size), hex32(target)};
    if (with_outfile) args.push_back(out);
    switch (round % 4) {
      case 0: args.insert(args.begin(), {"--fill", "ff"}); break;
      case 1: args.insert(args.begin(), "--fill=FF"); break;
      case 2: args.insert(args.begin() + 2, {"--fill", "Ff"}); break;
      case 3: args.push_back("--fill=ff"); break;
    }
    std::filesystem::remove(out);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", core " << core.size() << ", size " << size);

    std::string want = zerofit::built_images_sweep(core, lead_in, size, target, 0xFF);
    const bool matched = want != "found no match\n";
    if (with_outfile && matched) want = want.substr(0, want.find('\n') + 1);
    const Outcome got = zerofit(args);
    ASSERT_EQ(got.out, want);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(std::filesystem::exists(out), with_outfile && matched);
    if (with_outfile && matched) {
      EXPECT_EQ(read_file(out), text_of(zerofit::image(lead_pad_of(want, lead_in), core, size, 0xFF)));
    }
  }
}

// A hole is zero bytes, so under 0xFF fill it is content: kept in the
// core, its zeros written, while the fill around it is written as 0xFF,
// never as holes; to a regular file, to a pipe, and over the input itself.
TEST(ZerofitFill, HolesAreContentAndTheFillIsWritten) {
  TempDir dir;
  constexpr std::size_t BLOCK = 4096;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  const std::string ones(BLOCK, '\xFF'), tail = "xyz" + std::string(BLOCK - 3, '\xFF');
  // 0xFF, a hole, 0xFF, a hole, "xyz" and 0xFF: the core runs from the
  // first hole to "xyz", 0xFF bytes between its parts.
  testing_support::write_sparse(in, 5 * BLOCK, {{0, ones}, {2 * BLOCK, ones}, {4 * BLOCK, tail}});
  const std::string zeros(BLOCK, '\0');
  const std::vector<std::uint8_t> core = testing_support::byte_vector(zeros + ones + zeros + "xyz");
  const std::uint64_t size = 5 * BLOCK + 100;
  const std::string image = text_of(zerofit::image(BLOCK + 50, core, size, 0xFF));
  const std::string crc = hex32(testing_support::crc_of(image));

  Outcome got = zerofit({"--fill", "ff", in, std::to_string(size), crc, out});
  EXPECT_EQ(got.out, "pad 50\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(read_file(out) == image);

  testing_support::InheritedPipe pipe;
  got = zerofit({"--fill", "ff", in, std::to_string(size), crc, "/dev/fd/" + std::to_string(pipe.write_end())});
  EXPECT_EQ(got.out, "pad 50\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(pipe.drain() == image);

  got = zerofit({"--fill", "ff", in, std::to_string(size), crc, in});
  EXPECT_EQ(got.out, "pad 50\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(read_file(in) == image);
}

// A digest chooses by the image as it is, 0xFF fill and all. The core is
// the complement of 01 96 30 07 77, whose bare register is 0: in 0xFF fill
// all its placements have one CRC-32, and the second of four is written.
TEST(ZerofitFill, ADigestIsOfTheImageInItsFill) {
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  const std::vector<std::uint8_t> core{0xFE, 0x69, 0xCF, 0xF8, 0x88};
  write_file(in, "\xFF" + text_of(core) + "\xFF\xFF");
  const auto md5_of = [&](std::uint64_t lead) {
    digest::Hasher hasher(digest::Algorithm::Md5);
    hasher.update(zerofit::image(lead, core, 8, 0xFF));
    return std::move(hasher).finish().hex();
  };
  const std::string image = text_of(zerofit::image(2, core, 8, 0xFF)), md5 = md5_of(2);
  const Outcome got = zerofit({"--fill=ff", in, "8", hex32(testing_support::crc_of(image)), out, md5});
  EXPECT_EQ(got.out, "pad 2, md5 " + md5_of(3) + " != " + md5 + ", skipping\npad 1, md5 " + md5 + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(read_file(out) == image);
}

// --fill 00 is the default; what is not an option's right form is the
// usage text, before any file is opened; "--" ends the options.
TEST(ZerofitFill, OptionForms) {
  TempDir dir;
  const std::string five = (dir / "five").string(), ones = (dir / "ones").string();
  write_file(five, std::string("\0abc\0", 5));
  write_file(ones, "\xFF\xFF");
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--fill", "00", five, "6", "ce2eb5af"}, 0, "pad 0\n", ""},
      {{five, "6", "ce2eb5af", "--fill=00"}, 0, "pad 0\n", ""},
      {{five, "6", "--", "ce2eb5af"}, 0, "pad 0\n", ""},
      {{"--fill", "ff", "--", "--fill"}, 2, "", USAGE},
      {{"--", "--fill", "6", "0"}, 101, "",
       "couldn't open file: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n"},
      {{"--fill", "ff", ones, "6", "0"}, 101, "", "file is all 0xff bytes\n"},
      {{"--fill", missing, "6", "0"}, 2, "", USAGE},
      {{missing, "6", "0", "--fill"}, 2, "", USAGE},
      {{"--fill=", missing, "6", "0"}, 2, "", USAGE},
      {{"--fill", "0", missing, "6", "0"}, 2, "", USAGE},
      {{"--fill", "fff", missing, "6", "0"}, 2, "", USAGE},
      {{"--fill", "0xff", missing, "6", "0"}, 2, "", USAGE},
      {{"--fill=zz", missing, "6", "0"}, 2, "", USAGE},
      {{"--fills=ff", missing, "6", "0"}, 2, "", USAGE},
      {{"-f", "ff", missing, "6", "0"}, 2, "", USAGE},
      // A short form that is no option is an argument, as before options.
      {{five, "-1", "0"}, 101, "", "bad target size string: invalid digit\n"},
      {{five, "6", "-1"}, 101, "", "bad checksum string: invalid digit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // In the directory, so that an option taken for an outfile lands there.
    const Outcome got = zerofit(c.args, {.file_size_limit = {}, .cwd = dir.path()});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
