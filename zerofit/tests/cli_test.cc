// Runs the built zerofit on files made here and compares exactly what it
// prints, its exit status and the files it leaves.

#include <gtest/gtest.h>

#include <random>

#include "crc32.h"
#include "run_program.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string USAGE =
    "Usage: zerofit infile target_size target_crc [outfile]\n\n"
    "target_crc is hexadecimal, target_size is decimal.\n"
    "Example: zerofit in.bin 123400 326fbb3c out.bin\n";
const std::string NOT_FOUND = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

std::string random_content(std::size_t n) {
  std::mt19937 rng(5);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(1 + rng() % 255);
  return s;
}

Outcome zerofit(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(ZEROFIT_PATH, args, options);
}


class Zerofit : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "five", std::string("\0abc\0", 5));
    five_ = (dir_ / "five").string();
  }
  TempDir dir_;
  std::string five_;
};

TEST_F(Zerofit, WrongArgumentCountShowsUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"a"}, {"a", "1"}, {"a", "1", "2", "3", "4"}, {"a", "1", "2", "3", "4", "5"}}) {
    SCOPED_TRACE(args.size());
    const Outcome got = zerofit(args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, USAGE);
  }
}

TEST_F(Zerofit, FatalStopsInStepOrder) {
  write_file(dir_ / "zeros", std::string(10, '\0'));
  write_file(dir_ / "empty", "");
  const std::string missing = (dir_ / "nope").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{missing, "x", "y"}, "couldn't open file: " + NOT_FOUND + "\n"},
      {{five_, "x", "y"}, "bad target size string: invalid digit\n"},
      {{five_, "", "y"}, "bad target size string: empty\n"},
      {{five_, "\xFF", "y"}, "bad target size string\n"},
      {{five_, "6", "0x1"}, "bad checksum string: invalid digit\n"},
      {{five_, "6", "1ffffffff"}, "bad checksum string: too large\n"},
      {{dir_.path().string(), "6", "0"},
       "couldn't read file: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n"},
      // A file whose reported length is not its content's.
      {{"/proc/version", "6", "0"}, "assertion failed: input.len() == in_len\n"},
      {{(dir_ / "zeros").string(), "6", "0"}, "file is all zeroes\n"},
      {{(dir_ / "empty").string(), "6", "0"}, "file is all zeroes\n"},
      {{five_, "2", "0"}, "assertion failed: core.len() <= target_size\n"},
      {{five_, "0", "0", "out"}, "assertion failed: core.len() <= target_size\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome got = zerofit(c.args, {.file_size_limit = {}, .cwd = dir_.path()});
    EXPECT_EQ(got.status, 101);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(Zerofit, WorkedExampleWithAndWithoutOutfile) {
  Outcome got = zerofit({five_, "6", "ce2eb5af"});
  EXPECT_EQ(got.out, "pad 0\n");
  EXPECT_EQ(got.status, 0);
  got = zerofit({five_, "6", "CE2EB5AF", (dir_ / "out").string()});
  EXPECT_EQ(got.out, "pad 0\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(read_file(dir_ / "out"), std::string("\0abc\0\0", 6));
  // The core alone fills a target of its own size.
  got = zerofit({five_, "3", hex32(crc_of("abc"))});
  EXPECT_EQ(got.out, "drop 1\n");
}

TEST_F(Zerofit, NoMatchCreatesNoFile) {
  const Outcome got = zerofit({five_, "6", "12345678", (dir_ / "out").string()});
  EXPECT_EQ(got.out, "found no match\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// A file moved inside zero fill, in both directions, comes back byte for byte.
TEST_F(Zerofit, ShiftedImageComesBack) {
  std::mt19937 rng(4);
  std::string content(200000, '\0');
  for (auto& c : content) c = static_cast<char>(rng() | 1);
  const std::string original = std::string(5000, '\0') + content + std::string(3000, '\0');
  const std::string crc = hex32(crc_of(original)), size = std::to_string(original.size());
  struct Case {
    std::string shifted, line;
  };
  const Case cases[] = {{std::string(1000, '\0') + content + std::string(7000, '\0'), "pad 4000\n"},
                        {std::string(9000, '\0') + content, "drop 4000\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(dir_ / "shifted", c.shifted);
    const Outcome got = zerofit({(dir_ / "shifted").string(), size, crc, (dir_ / "fixed").string()});
    EXPECT_EQ(got.out, c.line);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(read_file(dir_ / "fixed") == original);
  }
}

TEST_F(Zerofit, OutfileMayBeTheInfile) {
  const Outcome got = zerofit({five_, "6", "7ba73973", five_});
  EXPECT_EQ(got.out, "pad 2\n");
  EXPECT_EQ(read_file(five_), std::string("\0\0\0abc", 6));
}

TEST_F(Zerofit, FailedWritesLeaveTheInfileIntact) {
  const std::string big = std::string(3000, '\0') + "content" + std::string(3000, '\0');
  write_file(dir_ / "in", big);
  const std::string in = (dir_ / "in").string();
  const std::string crc = hex32(crc_of(std::string(100, '\0') + "content" + std::string(5900, '\0')));
  Outcome got = zerofit({in, "6007", crc, in}, {.file_size_limit = 4096, .cwd = {}});
  EXPECT_EQ(got.out, "drop 2900\n");
  EXPECT_EQ(got.err, "Os { code: 27, kind: FileTooLarge, message: \"File too large\" }\n");
  EXPECT_EQ(got.status, 101);
  EXPECT_TRUE(read_file(dir_ / "in") == big);
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"five", "in"}));

  got = zerofit({in, "6007", crc, "/dev/full"});
  EXPECT_EQ(got.err, "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n");
  EXPECT_EQ(got.status, 101);

  got = zerofit({in, "6007", crc, (dir_ / "no" / "out").string()});
  EXPECT_EQ(got.out, "drop 2900\n");
  EXPECT_EQ(got.err, "couldn't open output: " + NOT_FOUND + "\n");
  EXPECT_EQ(got.status, 101);

  // A write that fails with EIO.
  got =
      zerofit({in, "6007", crc, in}, testing_support::with_faults({{"FAULT_CALL", "write"}, {"FAULT_PATH", dir_.path().string()}}));
  EXPECT_EQ(got.err, "Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
  EXPECT_EQ(got.status, 101);
  EXPECT_TRUE(read_file(dir_ / "in") == big);
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"five", "in"}));
}

// Short and interrupted reads and writes of the files change nothing.
TEST_F(Zerofit, ShortAndInterruptedCallsChangeNothing) {
  const std::string big = std::string(3000, '\0') + random_content(100000) + std::string(3000, '\0');
  write_file(dir_ / "in", big);
  const std::string in = (dir_ / "in").string(), out = (dir_ / "out").string();
  const std::string crc =
      hex32(crc_of(std::string(100, '\0') + big.substr(3000, 100000) + std::string(8000, '\0')));
  const std::vector<std::string> args = {in, "108100", crc, out};
  const Outcome clean = zerofit(args);
  ASSERT_EQ(clean.out, "drop 2900\n");
  const std::string clean_file = read_file(out);
  for (const std::string call : {"read", "write"}) {
    for (const std::string effect : {"short", "eintr"}) {
      SCOPED_TRACE(call + " " + effect);
      std::filesystem::remove(out);
      const Outcome got = zerofit(args, testing_support::with_faults({{"FAULT_CALL", call},
                                                 {"FAULT_EFFECT", effect},
                                                 {"FAULT_EVERY", effect == "eintr" ? "2" : "1"},
                                                 {"FAULT_PATH", dir_.path().string()}}));
      EXPECT_EQ(got.out, clean.out);
      EXPECT_EQ(got.err, clean.err);
      EXPECT_EQ(got.status, clean.status);
      EXPECT_TRUE(read_file(out) == clean_file);
    }
  }
}

// A result that cannot be written to standard output is a failure; a reader
// that went away is a quiet stop.
TEST_F(Zerofit, StandardOutputThatFailsIsAFatalStop) {
  struct Case {
    std::string to, err;
  };
  const Case cases[] = {{"/dev/full",
                         "couldn't write standard output: Os { code: 28, kind: StorageFull, message: \"No "
                         "space left on device\" }\n"},
                        {"",
                         "couldn't write standard output: Os { code: 9, kind: Uncategorized, message: \"Bad "
                         "file descriptor\" }\n"},
                        {"|", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    for (const std::string crc : {"ce2eb5af", "12345678"}) {  // a placement line; "found no match"
      const Outcome got = zerofit({five_, "6", crc}, {.file_size_limit = {}, .cwd = {}, .stdout_to = c.to});
      EXPECT_EQ(got.err, c.err);
      EXPECT_EQ(got.status, 101);
    }
  }
}

// The fill is never held in memory, so any size is answered; an image
// larger than a file can be fails like any write that is too large.
TEST_F(Zerofit, LargestTargetSizeIsAnsweredAndTooLargeToWrite) {
  const std::uint64_t size = UINT64_MAX;
  const std::uint64_t total_pad = size - 3;
  common::Crc32Hasher image = common::zero_run(total_pad - 5);
  image.update(std::vector<std::uint8_t>{'a', 'b', 'c'});
  image.combine(common::zero_run(5));
  const std::string out = (dir_ / "out").string();
  const Outcome got = zerofit({five_, std::to_string(size), hex32(image.crc()), out});
  EXPECT_EQ(got.out, "pad " + std::to_string(total_pad - 5 - 1) + "\n");
  EXPECT_EQ(got.err, "Os { code: 27, kind: FileTooLarge, message: \"File too large\" }\n");
  EXPECT_EQ(got.status, 101);
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"five"});
}

// Allocation failures must end in an orderly line. AddressSanitizer's
// allocator aborts on such requests instead of failing them, so these run in
// the plain build only.
TEST_F(Zerofit, OutOfMemoryIsAFatalStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not fail huge requests";
#endif
  // A sparse file that claims a terabyte: its buffer cannot be had.
  std::filesystem::resize_file(five_, 1ull << 40);
  const Outcome got = zerofit({five_, "6", "0"});
  EXPECT_EQ(got.err, "couldn't read file: Kind(OutOfMemory)\n");
  EXPECT_EQ(got.status, 101);
}

}  // namespace
