// Runs the built zerofit on files made here and compares exactly what it
// prints, its exit status and the files it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/testing/run_program.h"
#include "zerofit/tests/images.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using zerofit::image_crc;

const std::string USAGE =
    "Usage: zerofit [--fill 00|ff] infile target_size target_crc [outfile [target_digest]]\n\n"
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

// --help and --version (-h, -V), first, whatever follows: on standard
// output, status 0, where a wrong argument count shows the usage on
// standard error.
TEST_F(Zerofit, HelpAndVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--help", "a", "1", "2", "3", "4"}, {"-h"}, {"--version"}, {"--version", "x", "1", "2"},
           {"-V", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome got = zerofit(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    if (args[0] == "--version" || args[0] == "-V") {
      EXPECT_EQ(got.out, "zerofit " REPAIR_VERSION "\n");
      continue;
    }
    for (const char* needed : {"Usage:", "decimal", "hexadecimal", "without 0x", "saved to a file", "pad N",
                               "drop N", "target_digest", "32 digits for MD5", "zerofit(1)",
                               "--fill 00|ff", "0xFF", "-h", "-V"}) {
      EXPECT_NE(got.out.find(needed), std::string::npos) << needed;
    }
  }
}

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

  // A regular file that fails to read, or grows once measured.
  const Outcome failed =
      zerofit({five_, "6", "0"}, testing_support::with_faults({{"FAULT_CALL", "pread"}, {"FAULT_PATH", five_}}));
  EXPECT_EQ(failed.err, "couldn't read file: Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
  EXPECT_EQ(failed.status, 101);
  const Outcome grew = zerofit(
      {five_, "6", "0"},
      testing_support::paused_at("pread", 1, [&] { testing_support::overwrite(five_, 5, "more"); }, {{"FAULT_PATH", five_}}));
  EXPECT_EQ(grew.err, "assertion failed: input.len() == in_len\n");
  EXPECT_EQ(grew.status, 101);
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

// An existing regular file larger than the image is most likely an
// argument out of place (an archive named as the outfile): refused before
// any line or byte is written, links followed. One of the image's size or
// less, and the input itself (a fix in place that drops bytes), are
// replaced as ever.
TEST_F(Zerofit, AnOutfileLargerThanTheImageIsRefused) {
  const std::string image("\0abc\0\0", 6), archive(1000, 'A');
  const std::filesystem::path out = dir_ / "out", link = dir_ / "link";
  std::filesystem::create_symlink("out", link);
  struct Case {
    std::string before, name, crc;
    bool kept;
  };
  const Case cases[] = {{archive, "out", "ce2eb5af", true},
                        {archive, "link", "ce2eb5af", true},  // the file the link reaches
                        {archive, "out", "12345678", true},   // refused before the sweep finds nothing
                        {std::string(7, 'A'), "out", "ce2eb5af", true},
                        {std::string(6, 'A'), "out", "ce2eb5af", false},
                        {"", "out", "ce2eb5af", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.size());
    SCOPED_TRACE(c.name);
    write_file(out, c.before);
    const Outcome got = zerofit({five_, "6", c.crc, (dir_ / c.name).string()});
    if (c.kept) {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "outfile is larger than target_size, " + std::to_string(c.before.size()) +
                             " > 6: remove it first to write there\n");
      EXPECT_EQ(got.status, 101);
      EXPECT_TRUE(read_file(out) == c.before);
    } else {
      EXPECT_EQ(got.out, "pad 0\n");
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(read_file(out), image);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  // The input, larger than the image, fixed in place: three leading zeros dropped.
  write_file(dir_ / "in", std::string(4, '\0') + "abc" + std::string(3, '\0'));
  const std::string in = (dir_ / "in").string();
  const Outcome fixed = zerofit({in, "6", "ce2eb5af", in});
  EXPECT_EQ(fixed.out, "drop 3\n");
  EXPECT_EQ(fixed.status, 0);
  EXPECT_EQ(read_file(in), image);
  // A device is written, whatever the size its name reports.
  const Outcome device = zerofit({five_, "6", "ce2eb5af", "/dev/null"});
  EXPECT_EQ(device.out, "pad 0\n");
  EXPECT_EQ(device.status, 0);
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
  for (const std::string call : {"read", "pread", "write"}) {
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

// Lines after the first are checked as the first is: a failure is reported
// (what did get written is the output's start, nothing dropped before it),
// a reader gone is a quiet stop. One byte in 2^48 bytes of fill matches
// 65536 times: more lines than a pipe holds, so the run cannot be over
// before its reader is gone.
TEST_F(Zerofit, NoLineAfterTheFirstIsLostUnseen) {
  write_file(dir_ / "z1", "\x01");
  const std::vector<std::string> args = {(dir_ / "z1").string(), "281474976710656", "12345678"};
  const Outcome all = zerofit(args);
  ASSERT_EQ(all.status, 0);
  const std::string first = all.out.substr(0, all.out.find('\n') + 1);

  // Room for a few lines (and for the error line, which the limit bounds too).
  const Outcome limited =
      zerofit(args, {.file_size_limit = 1000, .cwd = {}, .stdout_to = (dir_ / "lines").string()});
  EXPECT_EQ(
      limited.err,
      "couldn't write standard output: Os { code: 27, kind: FileTooLarge, message: \"File too large\" }\n");
  EXPECT_EQ(limited.status, 101);
  const std::string lines = read_file(dir_ / "lines");
  EXPECT_GT(lines.size(), first.size());
  EXPECT_TRUE(all.out.starts_with(lines)) << lines;

  // A reader that takes one line and goes; the time limit stops a run that
  // would not notice.
  const std::string script = "trap '' PIPE; \"$@\" | head -n 1; echo \"${PIPESTATUS[0]}\"";
  std::vector<std::string> piped_args = {"20", "/bin/bash", "-c", script, "bash", ZEROFIT_PATH};
  piped_args.insert(piped_args.end(), args.begin(), args.end());
  const Outcome piped = testing_support::run_program("/usr/bin/timeout", piped_args);
  EXPECT_EQ(piped.out, first + "101\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
}

// A rename into place that is refused (another user's file in a sticky
// directory) is a refusal to open the output, and leaves it as it was.
TEST_F(Zerofit, RefusedRenameIsReportedAsARefusal) {
  write_file(dir_ / "out", "before");
  const Outcome got = zerofit({five_, "6", "ce2eb5af", (dir_ / "out").string()},
                              testing_support::with_faults({{"FAULT_CALL", "rename"}, {"FAULT_ERRNO", "1"}}));
  EXPECT_EQ(got.out, "pad 0\n");
  EXPECT_EQ(
      got.err,
      "couldn't open output: Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }\n");
  EXPECT_EQ(got.status, 101);
  EXPECT_EQ(read_file(dir_ / "out"), "before");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"five", "out"}));
}

// Another user's link in a shared directory (sticky, writable by all) is
// not followed, so it cannot send the image over a file only we may write.
TEST_F(Zerofit, AnotherUsersLinkInASharedDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  const std::filesystem::path shared = dir_ / "shared", sealed = dir_ / "sealed", link = shared / "out";
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory(sealed);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sealed.c_str(), 0700), 0);
  write_file(sealed / "target", "root's");
  std::filesystem::create_symlink(sealed / "target", link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

  const Outcome got = zerofit({five_, "6", "ce2eb5af", link.string()});
  EXPECT_EQ(got.out, "pad 0\n");
  EXPECT_EQ(
      got.err,
      "couldn't open output: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }\n");
  EXPECT_EQ(got.status, 101);
  EXPECT_EQ(read_file(sealed / "target"), "root's");
}

// A path that names a stream (an inherited pipe, a process substitution) is
// written as a shell redirection would write it: zeros and all.
TEST_F(Zerofit, PathsNamingAStreamAreWrittenDirectly) {
  const std::string image("\0abc\0\0", 6);
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    testing_support::InheritedPipe pipe;
    const Outcome got = zerofit({five_, "6", "ce2eb5af", prefix + std::to_string(pipe.write_end())});
    EXPECT_EQ(got.out, "pad 0\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(pipe.drain(), image);
  }

  SCOPED_TRACE("process substitution");
  const auto into = dir_ / "substituted";
  const auto [got, name] =
      testing_support::run_into_substitution(ZEROFIT_PATH, {five_, "6", "ce2eb5af"}, into);
  EXPECT_EQ(got.out, "pad 0\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(into), image);
}

// The fill is never held in memory, so any size is answered; an image
// larger than a file can be fails like any write that is too large.
TEST_F(Zerofit, LargestTargetSizeIsAnsweredAndTooLargeToWrite) {
  const std::uint64_t size = UINT64_MAX;
  const std::uint64_t total_pad = size - 3;
  const std::uint32_t crc = image_crc(total_pad - 5, std::vector<std::uint8_t>{'a', 'b', 'c'}, 5);
  const std::string out = (dir_ / "out").string();
  const Outcome got = zerofit({five_, std::to_string(size), hex32(crc), out});
  EXPECT_EQ(got.out, "pad " + std::to_string(total_pad - 5 - 1) + "\n");
  EXPECT_EQ(got.err, "Os { code: 27, kind: FileTooLarge, message: \"File too large\" }\n");
  EXPECT_EQ(got.status, 101);
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"five"});
}

// Small runs, with and without an output file, and what each must leave:
// the output file is the fixed image or is not there, nothing beside it.
struct SmallRuns {
  SmallRuns() { write_file(dir / "in", std::string(10, '\0') + core); }
  std::vector<std::vector<std::string>> runs() const {
    const std::string in = (dir / "in").string(), size = std::to_string(image.size());
    const std::string crc = hex32(crc_of(image));
    return {{in, size, crc}, {in, size, crc, out().string()}};
  }
  std::filesystem::path out() const { return dir / "out"; }
  void before() const { std::filesystem::remove(out()); }
  void check(const Outcome&) const {
    if (std::filesystem::exists(out())) {
      EXPECT_EQ(read_file(out()), image);
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"in", "out"}));
    } else {
      EXPECT_EQ(dir.names(), std::vector<std::string>{"in"});
    }
  }

  TempDir dir;
  const std::string core = random_content(300), image = std::string(20, '\0') + core + std::string(200, '\0');
};

// Memory that runs out at any allocation (the n-th failing, for each n in
// turn) ends the run in order: never an abort, but the normal output, or
// its first lines and one out-of-memory line with status 101.
TEST(ZerofitMemory, EveryFailedAllocationEndsInOrder) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator is not the one the fault library replaces";
#endif
  const SmallRuns small;
  for (const auto& args : small.runs()) {
    SCOPED_TRACE(args.size());
    // The longer of these runs made 24 allocations when this was written.
    testing_support::sweep_failed_allocations(
        ZEROFIT_PATH, args, {}, 60, 101, [&] { small.before(); },
        [&](const Outcome& got) { small.check(got); });
  }
}

// The same with the address space limited, from the least that the program
// can be loaded in.
TEST(ZerofitMemory, EveryAddressSpaceLimitEndsInOrder) {
  SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
  const SmallRuns small;
  for (const auto& args : small.runs()) {
    SCOPED_TRACE(args.size());
    testing_support::sweep_address_space_limits(
        ZEROFIT_PATH, args, 101, [&] { small.before(); }, [&](const Outcome& got) { small.check(got); });
  }
}

// Allocation failures must end in an orderly line. AddressSanitizer's
// allocator aborts on such requests instead of failing them, so these run in
// the plain build only.
// An input read as a stream is held in memory: one that never ends runs out
// of it, in an orderly way. (A regular file is read a block at a time.)
TEST_F(Zerofit, OutOfMemoryIsAFatalStop) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizers need an unlimited address space";
#endif
#if TESTING_EMULATED
  GTEST_SKIP() << "qemu-user takes the emulated program's address space at its start, so no limit reaches "
                  "the program's own allocations";
#endif
  testing_support::RunOptions options;
  options.address_space_limit = 256 << 20;
  const Outcome got = zerofit({"/dev/zero", "6", "0"}, options);
  EXPECT_EQ(got.err, "couldn't read file: Kind(OutOfMemory)\n");
  EXPECT_EQ(got.status, 101);
}

// A file zerofit may write but not replace (its directory takes no new
// file) is written in place, as another user would have it. Its own input
// is never written so: a failure halfway, or the zeros in front landing on
// core bytes not yet copied, would destroy the only copy. Any other file is
// written with signals waiting until it is complete, and a failure halfway
// says that it left the file incomplete.
class ZerofitInPlace : public Zerofit {
 protected:
  void SetUp() override {
    Zerofit::SetUp();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::create_directory(sealed_);
    ASSERT_EQ(::chmod(sealed_.c_str(), 0755), 0);
    // The content 100 bytes too early: the image needs 100 more zero bytes
    // in front, enough to cover the content as it was.
    write_file(shifted_, stored_);
    ASSERT_EQ(::chmod(shifted_.c_str(), 0666), 0);
  }
  static constexpr std::size_t STORED = 3 << 20;
  const std::string core_ = random_content(2 << 20);
  const std::string stored_ = std::string(10, '\0') + core_ + std::string(STORED - 10 - core_.size(), '\0');
  const std::string image_ = std::string(110, '\0') + core_ + std::string(STORED - 110 - core_.size(), '\0');
  const std::filesystem::path sealed_ = dir_ / "sealed", shifted_ = sealed_ / "shifted.img";
};

TEST_F(ZerofitInPlace, TheInputIsNeverWrittenInPlace) {
  std::filesystem::create_hard_link(shifted_, sealed_ / "another-name");
  testing_support::RunOptions as_nobody;
  as_nobody.as_user = testing_support::NOBODY;
  for (const auto& out : {shifted_, sealed_ / "another-name"}) {
    SCOPED_TRACE(out);
    const Outcome got =
        zerofit({shifted_.string(), std::to_string(STORED), hex32(crc_of(image_)), out.string()}, as_nobody);
    if (got.status == testing_support::CANNOT_SWITCH_USER) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(got.out, "pad 100\n");
    EXPECT_EQ(
        got.err,
        "couldn't open output: Error { kind: PermissionDenied, message: \"an input of this run, which could "
        "only be written in place and is not risked\" }\n");
    EXPECT_EQ(got.status, 101);
    EXPECT_TRUE(read_file(shifted_) == stored_) << "the input was changed";
  }
}

TEST_F(ZerofitInPlace, ASignalWaitsForTheWriteAndAFailureSaysWhatItLeft) {
  const std::filesystem::path out = sealed_ / "target.img";
  write_file(out, "an earlier image");
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  const std::vector<std::string> args{shifted_.string(), std::to_string(STORED), hex32(crc_of(image_)),
                                      out.string()};
  // Stopped at its second write, after the first has changed the file.
  int running = 0;
  auto options = testing_support::paused_at("write", 2, [&] { ::kill(running, SIGTERM); },
                                            {{"FAULT_PATH", "target.img"}});
  options.as_user = testing_support::NOBODY;
  const auto wait_for_pause = options.while_running;
  options.while_running = [&](int pid) {
    running = pid;
    wait_for_pause(pid);
  };
  Outcome got = zerofit(args, options);
  if (got.status == testing_support::CANNOT_SWITCH_USER) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(got.status, 128 + SIGTERM);
  EXPECT_EQ(got.out, "pad 100\n");
  EXPECT_TRUE(read_file(out) == image_) << "the file was left incomplete";

  write_file(out, "an earlier image");
  // A write that fails at the first byte changed nothing; at the second, it
  // did.
  for (const char* nth : {"1", "2"}) {
    SCOPED_TRACE(nth);
    write_file(out, "an earlier image");
    auto failing =
        testing_support::with_faults({{"FAULT_CALL", "write"}, {"FAULT_PATH", "target.img"}, {"FAULT_NTH", nth}});
    failing.as_user = testing_support::NOBODY;
    got = zerofit(args, failing);
    EXPECT_EQ(got.out, "pad 100\n");
    const std::string error = "Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n";
    EXPECT_EQ(got.err, nth == std::string("1") ? error
                                               : error + "the output file is left incomplete: it was written in place\n");
    EXPECT_EQ(got.status, 101);
    if (nth == std::string("1")) {
      EXPECT_EQ(read_file(out), "an earlier image");
    }
  }
}

// A signal that comes as the new file gets its name, before the name is
// registered for removal, still leaves nothing behind.
TEST_F(Zerofit, ASignalAsTheNewFileIsNamedLeavesNothing) {
  write_file(dir_ / "out", "before");
  int running = 0;
  auto options = testing_support::paused_at("linkat", 1, [&] { ::kill(running, SIGTERM); });
  const auto wait_for_pause = options.while_running;
  options.while_running = [&](int pid) {
    running = pid;
    wait_for_pause(pid);
  };
  const Outcome got = zerofit({five_, "6", "ce2eb5af", (dir_ / "out").string()}, options);
  EXPECT_EQ(got.status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir_ / "out"), "before");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"five", "out"}));
}

// Without /proc, as a user who may not name a file by its descriptor, the
// new file has a name from the start: a signal just after it is made, before
// the run has taken note of it, still leaves nothing behind.
TEST_F(Zerofit, ASignalAsANamedTemporaryFileIsMadeLeavesNothing) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizers' own runtime needs /proc";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(five_.c_str(), 0644), 0);
  int running = 0;
  auto options = testing_support::paused_at("openat", 1, [&] { ::kill(running, SIGTERM); },
                                            {{"FAULT_PATH", ".partial-"}, {"FAULT_PAUSE_AFTER", "1"}});
  const auto wait_for_pause = options.while_running;
  options.while_running = [&](int pid) {
    running = pid;
    wait_for_pause(pid);
  };
  // Run as another user: from where that user can reach it, the fault
  // library too.
  const testing_support::ReachableCopy reachable(ZEROFIT_PATH);
  options.copies = &reachable;
  // unshare and sh exec in turn, so the program keeps the process id.
  const Outcome got = testing_support::run_program(
      "/usr/bin/unshare",
      {"-m", "sh", "-c",
       "mount --make-rprivate / && mount -t tmpfs none /proc && "
       "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$@\"",
       reachable.program().string(), five_, "6", "ce2eb5af", (dir_ / "out").string()},
      options);
  EXPECT_EQ(got.status, 128 + SIGTERM) << got.err;
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"five"}));
}

// An outfile is written from the input read again, checked against the
// keyed digest it had. Where getrandom is refused, the keyed hash's secret
// comes from /dev/urandom and the run is as normal; without either, the run
// stops before the input is read, and writes nothing.
TEST_F(Zerofit, TheKeyedHashsSecretComesFromUrandomWhereGetrandomIsRefused) {
  const std::string out = (dir_ / "out").string();
  const Outcome normal = zerofit({five_, "6", "ce2eb5af", out});
  ASSERT_EQ(normal.status, 0) << normal.err;
  const std::string image = read_file(out);
  for (const auto& fault : testing_support::secret_faults()) {
    SCOPED_TRACE(fault.name);
    std::filesystem::remove(out);
    const Outcome got = zerofit({five_, "6", "ce2eb5af", out}, testing_support::with_faults(fault.env));
    if (fault.error == 0) {
      EXPECT_EQ(got.out, normal.out);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(read_file(out), image);
    } else {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "couldn't read random bytes from /dev/urandom: Os { code: " + std::to_string(fault.error) +
                             ", kind: " + (fault.error == ENOENT ? "NotFound" : "Uncategorized") + ", message: \"" +
                             std::strerror(fault.error) + "\" }\n");
      EXPECT_EQ(got.status, 101);
      EXPECT_EQ(dir_.names(), std::vector<std::string>{"five"});
    }
  }
}

// A regular file named only through /proc (its name removed) is written
// over itself: what can fail before the first byte changes (here a
// file-size limit) fails there, and leaves the file as it was.
TEST_F(Zerofit, AFileWithNoOtherNameIsWrittenOnlyWhenItFits) {
  const std::filesystem::path file = dir_ / "nameless";
  write_file(file, "previous content");
  const int fd = ::open(file.c_str(), O_RDWR);  // inherited by the program
  ASSERT_GE(fd, 0);
  std::filesystem::remove(file);
  testing_support::RunOptions limited;
  limited.file_size_limit = 1000;  // room for what the program prints, not for the image
  const std::string image = std::string("\0abc", 4) + std::string(4092, '\0');
  const Outcome got = zerofit({five_, "4096", hex32(crc_of(image)), "/proc/self/fd/" + std::to_string(fd)}, limited);
  EXPECT_EQ(got.out, "pad 0\n");
  EXPECT_EQ(got.err, "Os { code: 27, kind: FileTooLarge, message: \"File too large\" }\n");
  EXPECT_EQ(got.status, 101);
  char kept[64];
  const ssize_t n = ::pread(fd, kept, sizeof kept, 0);
  EXPECT_EQ(std::string(kept, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "previous content");
  ::close(fd);
}

}  // namespace
