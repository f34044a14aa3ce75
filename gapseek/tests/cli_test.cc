// Runs the built gapseek on files made here and compares exactly what it
// prints, its exit status and the files it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/testing/crc_keeping_change.h"
#include "common/testing/run_program.h"
#include "crc32/slide.h"
#include "digest/md5.h"
#include "digest/testing/md5_hex.h"
#include "gapseek/src/scan/scan.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::md5_hex;
using testing_support::Outcome;
using testing_support::overwrite;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_sparse;

const std::string USAGE =
    "Usage:\n  gapseek missing-start|missing-end|missing-range:OFFSET+LENGTH\n        <input_file>\n"
    "        <target_size> <target_crc>\n        [<source_file> [<output_file> [<target_md5>]]]\n";

Outcome gapseek(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(GAPSEEK_PATH, args, options);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A window too long to keep in memory, made once: random, so that no other
// window of a source has its CRC-32 (eight bytes a draw, as it is large).
const std::string& long_gap() {
  static const std::string gap = [] {
    std::mt19937_64 rng(61);
    std::string s(gapseek::RING_WINDOW_MAX + 5, '\0');
    for (std::size_t at = 0; at < s.size(); at += 8) {
      const std::uint64_t r = rng();
      std::memcpy(s.data() + at, &r, std::min<std::size_t>(8, s.size() - at));
    }
    return s;
  }();
  return gap;
}

// The forgery the tests below make in sources: four bytes differ, and the
// CRC-32 of a run that holds them stays what it was, wherever in the run
// they are.
TEST(CrcKeepingChange, KeepsTheCrcOfAnyRunThatHoldsIt) {
  const auto& change = testing_support::crc_keeping_change();
  for (const std::size_t len : {change.span(), std::size_t{1000}, std::size_t{(1 << 20) + 3}}) {
    const std::string before = random_bytes(len, static_cast<unsigned>(len));
    for (const std::size_t at : {std::size_t{0}, (len - change.span()) / 3, len - change.span()}) {
      SCOPED_TRACE(std::to_string(len) + " at " + std::to_string(at));
      std::string after = before;
      change.apply(after, at);
      EXPECT_EQ(crc_of(after), crc_of(before));
      std::size_t differ = 0;
      for (std::size_t i = 0; i < len; ++i) differ += after[i] != before[i];
      EXPECT_EQ(differ, 4u);
    }
  }
}

class Gapseek : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "in", "0123456789");
    input_ = (dir_ / "in").string();
  }
  TempDir dir_;
  std::string input_;
};

TEST_F(Gapseek, UsageErrorsInTheirLayout) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string in = "in";
  const Case cases[] = {
      {{}, "not enough args"},
      {{"missing-end", in, "16"}, "not enough args"},
      {{"missing-end", in, "16", "0", "s", "o", "m", "x"}, "too many args"},
      {{"Missing-end", in, "16", "0"}, "unknown mode \"Missing-end\""},
      {{"missing_end", in, "16", "0"}, "unknown mode \"missing_end\""},
      {{"\xFF", in, "16", "0"}, "unknown mode \"\\xFF\""},
      {{"missing-end", in, "1e3", "0"}, "bad target_size \"1e3\""},
      {{"missing-end", in, "18446744073709551616", "0"}, "bad target_size \"18446744073709551616\""},
      {{"missing-end", in, "16", "0xff"}, "bad target_crc \"0xff\""},
      {{"missing-end", in, "16", "a\\b"}, "bad target_crc \"a\\\\b\""},
      {{"missing-end", in, "16", "12\xC3"}, "bad target_crc \"12\\xC3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome got = gapseek(c.args, {.file_size_limit = {}, .cwd = dir_.path()});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\nError: " + c.message + "\n\n" + USAGE);
  }
}

// --help and --version, first, whatever follows: on standard output, status
// 0. The help says what a first run needs to know: which numbers are
// decimal and which hexadecimal, the digests' lengths, how to name a pipe,
// the environment.
TEST_F(Gapseek, HelpAndVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--help", "in", "16", "zz"}, {"-h"}, {"--version"}, {"--version", "missing-end"}, {"-V"}}) {
    SCOPED_TRACE(args.size());
    testing_support::RunOptions bad_threads;
    bad_threads.env = {{"GAPSEEK_THREADS", "0"}};
    const Outcome got = gapseek(args, bad_threads);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    if (args[0] == "--version" || args[0] == "-V") {
      EXPECT_EQ(got.out, "gapseek " REPAIR_VERSION "\n");
      continue;
    }
    for (const char* needed : {"Usage:", "decimal", "hexadecimal", "without 0x", "32 digits for MD5",
                               "40 for SHA-1", "64 for SHA-256", "/dev/stdin", "GAPSEEK_THREADS", "gapseek(1)"}) {
      EXPECT_NE(got.out.find(needed), std::string::npos) << needed;
    }
  }
  testing_support::RunOptions full_disk;
  full_disk.stdout_to = "/dev/full";
  const Outcome full = gapseek({"--help"}, full_disk);
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("StorageFull"), std::string::npos) << full.err;
}

TEST_F(Gapseek, SetupErrorsComeInStepOrder) {
  const std::string missing = (dir_ / "nope").string();
  const std::string not_found = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // A bad target_crc is found before the missing input is opened.
      {{"missing-end", missing, "16", "xyz"}, "\nError: bad target_crc \"xyz\"\n\n" + USAGE},
      // The missing input before a bad target_md5.
      {{"missing-end", missing, "16", "0", input_, "o", "bad"},
       "\nerror opening input file \"" + missing + "\": " + not_found + "\n\n"},
      // The unopenable source before a bad target_md5.
      {{"missing-end", input_, "16", "0", missing, "o", "bad"},
       "\nerror opening source file \"" + missing + "\": " + not_found + "\n\n"},
      {{"missing-end", input_, "16", "0", input_, "o", "bad"},
       "\nError: bad target_md5 \"bad\"\n\n" + USAGE},
      // An output that could not be written, before the source is opened:
      // the scan's time is not spent for nothing.
      {{"missing-end", input_, "16", "0", missing, missing + "/out"},
       "\nerror opening output file \"" + missing + "/out\": " + not_found + "\n\n"},
      {{"missing-end", input_, "16", "0", missing, dir_.path().string()},
       "\nerror opening output file \"" + dir_.path().string() +
           "\": Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n\n"},
      {{"missing-end", dir_.path().string(), "16", "0"},
       "\nerror reading input file \"" + dir_.path().string() +
           "\": Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n\n"},
      {{"missing-start", input_, "10", "0"},
       "Error: input file should be smaller than target size, 10 >= 10\n"},
      {{"missing-start", input_, "0", "0"}, "Error: input file should be smaller than target size, 10 >= 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome got = gapseek(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(Gapseek, NeedLineInBothModes) {
  const std::string target = "0123456789abcdef";
  const std::string crc = hex32(crc_of(target));
  Outcome got = gapseek({"missing-end", input_, "16", crc});
  EXPECT_EQ(got.out, "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n");
  EXPECT_EQ(got.status, 0);

  write_file(dir_ / "tail", "6789abcdef");
  got = gapseek({"missing-start", (dir_ / "tail").string(), "16", crc, (dir_ / "tail").string(), "out",
                 "0123456789ABCDEF0123456789ABCDEF"});
  EXPECT_TRUE(got.out.starts_with("Need 6 bytes with crc " + hex32(crc_of("012345")) +
                                  " and md5 0123456789abcdef0123456789abcdef\n\n"))
      << got.out;

  // An empty input: the whole target is missing; small CRCs keep 8 digits.
  write_file(dir_ / "empty", "");
  got = gapseek({"missing-start", (dir_ / "empty").string(), "100", "+00abc"});
  EXPECT_EQ(got.out, "Need 100 bytes with crc 00000abc\n");
  EXPECT_EQ(got.err, "");
}

// Measured in processor time, which other work on the machine hardly
// changes; a cost that grew with the size would never end at all.
TEST_F(Gapseek, HugeTargetSizeCostsNoMore) {
  const Outcome got = gapseek({"missing-end", input_, "1000000000000000000", "12345678"});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.out.starts_with("Need 999999999999999990 bytes with crc ")) << got.out;
  EXPECT_LT(got.cpu_time, std::chrono::seconds(5));
}

// Cuts a few MiB file, plants the missing part in a larger source and gets
// the original back through the program.
TEST_F(Gapseek, RepairsACutFileFromASource) {
  const std::string original = random_bytes(3 << 20, 11);
  const std::string crc = hex32(crc_of(original)), md5 = md5_hex(original);
  const std::string size = std::to_string(original.size());
  const std::size_t cut = 700001;
  struct Case {
    std::string mode, input, missing;
  };
  const Case cases[] = {{"missing-end", original.substr(0, original.size() - cut), original.substr(original.size() - cut)},
                        {"missing-start", original.substr(cut), original.substr(0, cut)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::size_t offset = 123457;
    write_file(dir_ / "part", c.input);
    write_file(dir_ / "source", random_bytes(offset, 5) + c.missing + random_bytes(2 << 20, 6));
    const Outcome got = gapseek({c.mode, (dir_ / "part").string(), size, crc, (dir_ / "source").string(),
                                 (dir_ / "fixed").string(), md5});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, "Need " + std::to_string(cut) + " bytes with crc " + hex32(crc_of(c.missing)) +
                           " and md5 " + md5 + "\n\nFound at " + std::to_string(offset) + ", md5 " + md5 +
                           "\n  wrote \"" + (dir_ / "fixed").string() + "\"\n");
    const std::string repaired = read_file(dir_ / "fixed");
    EXPECT_EQ(md5_hex(repaired), md5);
    EXPECT_TRUE(repaired == original);
  }
}

// The digest's algorithm, by the length of the one given, in every line:
// a candidate with the needed CRC-32 but another digest is skipped, the one
// with the digest written. Found by one thread, with the window in memory,
// and by two, which read each window again from the file for its digest
// and once more, hashed again, for the output file. The digests expected
// are OpenSSL's own.
TEST_F(Gapseek, TargetDigestChoosesTheAlgorithm) {
  const auto hex_of = testing_support::openssl_hex;
  const std::size_t mib = 1 << 20, right_at = 5 * mib + 3, wrong_at = 30 * mib + 123;
  const std::string gap = random_bytes(4096, 71), kept = random_bytes(1000, 72);
  std::string wrong = gap;
  testing_support::crc_keeping_change().apply(wrong, 2000);
  const std::string source = (dir_ / "source").string(), part = (dir_ / "part").string(),
                    out = (dir_ / "out").string();
  // After the window that is right, so that writing it by mistake shows.
  write_sparse(source, 40 * mib, {{right_at, gap}, {wrong_at, wrong}});
  write_file(part, kept);
  struct Case {
    std::string name;
    const EVP_MD* md;
  };
  const Case cases[] = {{"md5", EVP_md5()}, {"sha1", EVP_sha1()}, {"sha256", EVP_sha256()}};
  for (const Case& c : cases) {
    for (const std::string mode : {"missing-start", "missing-end"}) {
      const auto joined = [&](const std::string& window) {
        return mode == "missing-start" ? window + kept : kept + window;
      };
      const std::string target = joined(gap), want = hex_of(c.md, target);
      for (const std::string threads : {"1", "2"}) {
        SCOPED_TRACE(c.name + " " + mode + " threads " + threads);
        std::filesystem::remove(out);
        const Outcome got =
            gapseek({mode, part, std::to_string(target.size()), hex32(crc_of(target)), source, out, want},
                    {.file_size_limit = {}, .cwd = {}, .env = {{"GAPSEEK_THREADS", threads}}});
        EXPECT_EQ(got.out, "Need 4096 bytes with crc " + hex32(crc_of(gap)) + " and " + c.name + " " + want +
                               "\n\nFound at " + std::to_string(right_at) + ", " + c.name + " " + want +
                               "\n  wrote \"" + out + "\"\nFound at " + std::to_string(wrong_at) + ", " +
                               c.name + " " + hex_of(c.md, joined(wrong)) + " != " + want + ", skipping\n");
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(read_file(out) == target);
      }
    }
  }
}

// Jobs, threads and windows not kept in memory check bytes read twice with
// the keyed hash. Where getrandom is refused its secret comes from
// /dev/urandom, and the run is the one it would have been; without either,
// the run ends at setup, before any line, with a setup error.
TEST_F(Gapseek, TheKeyedHashsSecretComesFromUrandomWhereGetrandomIsRefused) {
  const std::size_t mib = 1 << 20, at = 30 * mib + 123;
  const std::string gap = random_bytes(4096, 81), target = "0123456789" + gap;
  const std::string source = (dir_ / "source").string(), jobs = (dir_ / "jobs").string();
  // Stored data, not holes, so that two threads share it.
  std::string stored(40 * mib, 'x');
  stored.replace(at, gap.size(), gap);
  write_sparse(source, 40 * mib, {{0, stored}});
  write_file(jobs, "missing-end\t" + input_ + "\t" + std::to_string(target.size()) + "\t" +
                       hex32(crc_of(target)) + "\n");
  // A window past what the ring holds, read twice on one thread.
  const std::string far_target = "0123456789" + stored.substr(mib, 33 * mib);
  struct Run {
    std::string name, threads;
    std::vector<std::string> args;
    std::size_t found_at;
  };
  const Run runs[] = {
      {"jobs", "1", {"--jobs", jobs, source}, at},
      {"threads", "2", {"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source}, at},
      {"far window",
       "1",
       {"missing-end", input_, std::to_string(far_target.size()), hex32(crc_of(far_target)), source},
       mib},
  };
  for (const Run& run : runs) {
    const Outcome normal = gapseek(run.args, {.file_size_limit = {}, .cwd = {}, .env = {{"GAPSEEK_THREADS", run.threads}}});
    ASSERT_EQ(normal.status, 0) << normal.err;
    ASSERT_NE(normal.out.find("Found at " + std::to_string(run.found_at)), std::string::npos) << normal.out;
    for (const auto& fault : testing_support::secret_faults()) {
      SCOPED_TRACE(run.name + ", " + fault.name);
      auto env = fault.env;
      env.emplace_back("GAPSEEK_THREADS", run.threads);
      const Outcome got = gapseek(run.args, testing_support::with_faults(env));
      if (fault.error == 0) {
        EXPECT_EQ(got.out, normal.out);
        EXPECT_EQ(got.err, normal.err);
        EXPECT_EQ(got.status, 0);
      } else {
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "\nerror reading random bytes from \"/dev/urandom\": Os { code: " +
                               std::to_string(fault.error) + ", kind: " +
                               (fault.error == ENOENT ? "NotFound" : "Uncategorized") + ", message: \"" +
                               std::strerror(fault.error) + "\" }\n\n");
        EXPECT_EQ(got.status, 1);
      }
    }
  }
}

TEST_F(Gapseek, ScanFailuresEndWithStatusOne) {
  const std::string target = "0123456789abcdef";
  const std::string crc = hex32(crc_of(target));
  write_file(dir_ / "source", "xxabcdefxx");
  const std::string found = "Found at 2, md5 " + md5_hex(target) + "\n";
  struct Case {
    std::string source, output, out, err;
  };
  const std::string src = (dir_ / "source").string();
  const Case cases[] = {
      {"/dev/null", "", "",
       "Error reading initial block of source_file \"/dev/null\": Error { kind: UnexpectedEof, "
       "message: \"failed to fill whole buffer\" }\n"},
      {src, "/dev/full", found,
       "Error writing output_file \"/dev/full\": Os { code: 28, kind: StorageFull, message: \"No "
       "space left on device\" }\n"},
      // A file larger than the target is more likely another file named
      // by mistake than an earlier repair: refused before the scan.
      {src, (dir_ / "large").string(), "",
       "Error: output_file \"" + (dir_ / "large").string() +
           "\" is larger than target size, 17 > 16: remove it first to write there\n"},
  };
  write_file(dir_ / "large", "17 bytes of value");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"missing-end", input_, "16", crc, c.source};
    if (!c.output.empty()) args.push_back(c.output);
    const Outcome got = gapseek(args);
    EXPECT_EQ(got.out, "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n" + c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 1);
  }
  EXPECT_EQ(read_file(dir_ / "large"), "17 bytes of value");
}

// A read that fails partway through the source: every window that ends
// before the failing read is reported, then the error line, status 1.
// Short windows are read once: the read before the failing one returns only
// half a block, so the failure falls in the middle of a block. Windows too
// long to keep are read at offsets from two positions: there the read fails
// at a byte of the file, as at a bad sector, a window's end past the last
// match before it.
TEST_F(Gapseek, ReadFailureMidScanReportsEveryWindowBeforeIt) {
  const std::size_t mib = 1 << 20, kept = 64, long_window = gapseek::RING_WINDOW_MAX + 5;
  struct Case {
    std::size_t window, size;
    std::vector<std::pair<std::string, std::string>> fault;
    std::vector<std::size_t> reported, later;
  };
  const Case cases[] = {
      // reads: the first window, a full block, then half a block and the failure.
      {kept,
       5 * mib,
       {{"FAULT_CALL", "read"}, {"FAULT_NTH", "3"}, {"FAULT_EFFECT", "short_then_fail"}},
       {0, 100000, mib + mib / 2},
       {mib + mib / 2 + 65, 3 * mib}},
      {long_window,
       3 * long_window + 200,
       {{"FAULT_OFFSET", std::to_string(2 * long_window + 50)}},
       {0, long_window},
       {2 * long_window + 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const std::string gap = random_bytes(c.window, 3);
    // Filler that repeats a random block: cheap to make, and no window of
    // it is the gap.
    std::string source;
    const std::string block = random_bytes(mib, 4);
    while (source.size() < c.size) source += block;
    source.resize(c.size);
    for (const auto& offsets : {c.reported, c.later}) {
      for (const std::size_t at : offsets) source.replace(at, c.window, gap);
    }
    write_file(dir_ / "source", source);
    const std::string target = "0123456789" + gap;
    auto fault = c.fault;
    fault.emplace_back("FAULT_PATH", "/source");
    fault.emplace_back("GAPSEEK_THREADS", "1");
    const Outcome got = gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)),
                                 (dir_ / "source").string()},
                                testing_support::with_faults(fault));
    std::string expected =
        "Need " + std::to_string(c.window) + " bytes with crc " + hex32(crc_of(gap)) + "\n";
    for (const std::size_t at : c.reported)
      expected += "Found at " + std::to_string(at) + ", md5 " + md5_hex(target) + "\n";
    EXPECT_EQ(got.out, expected);
    EXPECT_EQ(got.err, "Error reading source_file \"" + (dir_ / "source").string() +
                           "\": Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
    EXPECT_EQ(got.status, 1);
  }
}

// A window too long to keep is read again for its digest and its output
// file; bytes that changed since the scan saw them stop the run, and no
// candidate without the needed CRC is ever written.
TEST_F(Gapseek, SourceChangedUnderTheScanIsAReadFailure) {
  const std::size_t mib = 1 << 20;
  const std::string gap = random_bytes(gapseek::RING_WINDOW_MAX + 5, 8);
  write_file(dir_ / "source", gap + random_bytes(1000, 9));
  const std::string target = "0123456789" + gap;
  const std::string out = (dir_ / "out").string();
  const std::string changed =
      "Error reading source_file \"" + (dir_ / "source").string() +
      "\": Error { kind: InvalidData, message: \"source changed while it was scanned\" }\n";
  const std::string need =
      "Need " + std::to_string(gap.size()) + " bytes with crc " + hex32(crc_of(gap)) + "\n";
  // The window is read in blocks three times: for the first window's CRC,
  // for its digest, for its output file. A byte changes in the first read
  // of the second pass, then of the third.
  const std::size_t reads = (gap.size() + mib - 1) / mib;
  struct Case {
    std::size_t nth;
    std::string out;
  };
  const Case cases[] = {{reads + 1, need}, {2 * reads + 1, need + "Found at 0, md5 " + md5_hex(target) + "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nth);
    const Outcome got = gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)),
                                 (dir_ / "source").string(), out},
                                testing_support::with_faults({{"FAULT_CALL", "pread"},
                                                              {"FAULT_NTH", std::to_string(c.nth)},
                                                              {"FAULT_EFFECT", "flip"}}));
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, changed);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(dir_.names(), (std::vector<std::string>{"in", "source"}));
  }
}

// A matching window read from the file is hashed for its line, then read
// again for its output file. Four bytes changed in between, chosen so that
// the window keeps its CRC-32, must never reach the file under the digest
// already printed: the second read is hashed too, and a difference stops
// the run with nothing published. One thread with a window too long to
// keep, changed at the first read of the output file's pass (after one
// pass for the first window's CRC-32 and one for its digest); and the
// checking thread of a threaded scan, whose reads mix with the workers', so
// there the change comes at the output file's first write, of the input,
// just before the window is read again.
TEST_F(Gapseek, ChangeThatKeepsTheCrcIsNeverWrittenUnderTheDigestShown) {
  const std::size_t mib = 1 << 20;
  const auto& change = testing_support::crc_keeping_change();
  const std::string short_gap = random_bytes(4096, 62);
  const TempDir outdir;
  const std::string source = (dir_ / "source").string(), out = (outdir / "out").string();
  const long passes = static_cast<long>((long_gap().size() + mib - 1) / mib);
  struct Case {
    std::string name;
    const std::string& gap;
    std::uint64_t at, size;
    std::string threads, call;
    long nth;
    std::string path;
  };
  const Case cases[] = {
      {"one thread, window not kept", long_gap(), 0, long_gap().size() + 1000, "1", "pread", 2 * passes + 1,
       source},
      {"threads", short_gap, 30 * mib + 123, 40 * mib, "2", "write", 1, outdir.path().string()},
  };
  // Stored data, not holes, where threads must share the source: they
  // share its data.
  const std::string filler(40 * mib, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_sparse(source, c.size, {{0, std::string_view(filler).substr(0, c.threads == "1" ? 0 : c.size)}, {c.at, c.gap}});
    write_file(out, "previous content");
    const std::size_t middle = c.gap.size() / 2;
    std::string changed = c.gap.substr(middle, change.span());
    change.apply(changed, 0);
    const std::string target = "0123456789" + c.gap;
    const Outcome got =
        gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source, out},
                testing_support::paused_at(c.call, c.nth, [&] { overwrite(source, c.at + middle, changed); },
                                           {{"GAPSEEK_THREADS", c.threads}, {"FAULT_PATH", c.path}}));
    EXPECT_EQ(got.out, "Need " + std::to_string(c.gap.size()) + " bytes with crc " + hex32(crc_of(c.gap)) +
                           "\nFound at " + std::to_string(c.at) + ", md5 " + md5_hex(target) + "\n");
    EXPECT_EQ(got.err,
              "Error reading source_file \"" + source +
                  "\": Error { kind: InvalidData, message: \"source changed while it was scanned\" }\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(read_file(out) == "previous content");  // not the forged file, tens of MiB to print
    EXPECT_EQ(outdir.names(), std::vector<std::string>{"out"});
  }
}

// A matching window is read again to be hashed for its line: with threads,
// by the checking thread long after a worker slid over it; on one thread,
// when the window is too long to keep. Four bytes changed in between keep
// its CRC-32, so only what the scan saw, under a keyed hash, tells the bytes
// apart: else the other bytes' digest is shown (and skipped against the one
// given), or without a digest they are written. The change is made as the
// window is first read again: with threads, at the checking thread's first
// read of the source; on one thread, at the second read at the window's
// offset, 0 (the first is the scan's own, of the first window, or for jobs
// of the bytes leaving).
TEST_F(Gapseek, WindowChangedBeforeItIsReadAgainStopsTheRun) {
  const std::size_t mib = 1 << 20;
  const auto& change = testing_support::crc_keeping_change();
  const std::string short_gap = random_bytes(4096, 63), middle_gap = random_bytes(2 * mib + 5, 64);
  const TempDir outdir;
  const std::string source = (dir_ / "source").string(), out = (outdir / "out").string(),
                    jobs = (dir_ / "jobs").string();
  struct Case {
    std::string name;
    const std::string& gap;
    std::uint64_t at, size;
    std::string threads;
    long nth;
    bool jobs, digest;
  };
  const Case cases[] = {
      {"threads, a window kept", short_gap, 30 * mib + 123, 40 * mib, "2", 1, false, true},
      {"threads, a window not kept", middle_gap, 30 * mib + 123, 40 * mib, "2", 1, false, false},
      {"one thread, a window too long for the ring", long_gap(), 0, long_gap().size() + 1000, "1", 2, false,
       true},
      {"jobs on threads", short_gap, 30 * mib + 123, 40 * mib, "2", 1, true, false},
      {"jobs on one thread, a window too long for the ring", long_gap(), 0, long_gap().size() + 1000, "1", 2,
       true, true},
  };
  const std::string filler = random_bytes(40 * mib, 65);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = filler.substr(0, c.size);
    bytes.replace(c.at, c.gap.size(), c.gap);
    write_file(source, bytes);
    write_file(out, "previous content");
    const std::size_t middle = c.gap.size() / 2;
    std::string changed = c.gap.substr(middle, change.span());
    change.apply(changed, 0);
    const std::string target = "0123456789" + c.gap;
    std::vector<std::string> args = {input_, std::to_string(target.size()), hex32(crc_of(target)), out};
    if (c.digest) args.push_back(md5_hex(target));
    std::string prefix;
    if (c.jobs) {
      std::string line = "missing-end";
      for (const std::string& arg : args) line += "\t" + arg;
      write_file(jobs, line + "\n");
      args = {"--jobs", jobs, source};
      prefix = "1: ";
    } else {
      args.insert(args.begin() + 3, source);
      args.insert(args.begin(), "missing-end");
    }
    const bool one_thread = c.threads == "1";
    const Outcome got = gapseek(
        args, testing_support::paused_at("pread", c.nth, [&] { overwrite(source, c.at + middle, changed); },
                                         {{"GAPSEEK_THREADS", c.threads},
                                          {"FAULT_PATH", source},
                                          one_thread ? std::pair<std::string, std::string>{"FAULT_AT", "0"}
                                                     : std::pair<std::string, std::string>{"FAULT_THREAD", "main"}}));
    EXPECT_EQ(got.out, prefix + "Need " + std::to_string(c.gap.size()) + " bytes with crc " +
                           hex32(crc_of(c.gap)) + (c.digest ? " and md5 " + md5_hex(target) + "\n" + prefix : "") +
                           "\n");
    EXPECT_EQ(got.err,
              prefix + "Error reading source_file \"" + source +
                  "\": Error { kind: InvalidData, message: \"source changed while it was scanned\" }\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(read_file(out) == "previous content");
  }
}

// A window too long to keep has each byte read twice, as it enters and as it
// leaves. A byte changed in between would throw the rolling CRC-32 off for
// the rest of the scan, and a later match would be missed without a word;
// the bytes leaving are checked against those that entered instead, and the
// run stops. The byte changes once the first window is read (at the next
// read), in a piece checked whole as it leaves, or in one that leaves in
// the last, partial block, which is completed by reading its rest again.
// Each source ends with the window's bytes: a match after the change. The
// change comes at the first read after the first window's, at offset
// window_len.
// Four bytes changed so that the piece keeps its CRC-32 are caught as well:
// the pieces are compared by a keyed hash, not by their CRC-32.
TEST_F(Gapseek, ByteChangedBetweenItsTwoReadsStopsTheRun) {
  const std::size_t mib = 1 << 20;
  const std::string& gap = long_gap();
  const std::string source = (dir_ / "source").string(), target = "0123456789" + gap;
  const auto& keeping = testing_support::crc_keeping_change();
  std::string kept_crc(keeping.span(), '\0');
  keeping.apply(kept_crc, 0);  // over a hole: the zeros it held, changed
  struct Case {
    std::string name;
    std::uint64_t before, changed;  // bytes before the window's, and the first one changed
    std::string bytes;              // written there
  };
  const Case cases[] = {
      {"a whole piece", 2 * mib + 1000, 1000, "\x01"},
      {"the last, partial block", 300000, 299999, "\x01"},
      {"a whole piece, its CRC-32 kept", 2 * mib + 1000, 1000, kept_crc},
      {"the last, partial block, its CRC-32 kept", 300000, 300000 - kept_crc.size(), kept_crc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_sparse(source, c.before + gap.size(), {{c.before, gap}});
    const Outcome got = gapseek(
        {"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source},
        testing_support::paused_at(
            "pread", 1, [&] { overwrite(source, c.changed, c.bytes); },
            {{"GAPSEEK_THREADS", "1"}, {"FAULT_PATH", source}, {"FAULT_AT", std::to_string(gap.size())}}));
    EXPECT_EQ(got.out, "Need " + std::to_string(gap.size()) + " bytes with crc " + hex32(crc_of(gap)) + "\n");
    EXPECT_EQ(got.err,
              "Error reading source_file \"" + source +
                  "\": Error { kind: InvalidData, message: \"source changed while it was scanned\" }\n");
    EXPECT_EQ(got.status, 1);
  }
}

// A hole punched under the window after its bytes were read as data, and
// beyond where the next block starts: the scan would jump over it with the
// CRC-32 of the bytes it read, not of the zeros there now, and every later
// window would be off. The window [1 MiB, 1 MiB + 8 KiB) is asked about
// after the first block (by the one thread, or by the first of two); the
// hole is punched right then. The copies of the window after it, one in
// each thread's part, would be missed; the run stops instead.
TEST_F(Gapseek, HolePunchedUnderAWindowAlreadyReadStopsTheRun) {
  const std::size_t mib = 1 << 20, window = 8192;
  const std::string gap = random_bytes(window, 71);
  std::string bytes = random_bytes(40 * mib, 72);
  bytes.replace(3 * mib, window, gap);
  bytes.replace(30 * mib, window, gap);
  const std::string source = (dir_ / "source").string(), target = "0123456789" + gap;
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    write_file(source, bytes);
    const Outcome got = gapseek(
        {"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source},
        testing_support::paused_at(
            "seek_data", 1, [&] { testing_support::punch_hole(source, mib, window + 64 * 1024); },
            {{"GAPSEEK_THREADS", threads}, {"FAULT_PATH", source}, {"FAULT_AT", std::to_string(mib)}}));
    EXPECT_EQ(got.out, "Need 8192 bytes with crc " + hex32(crc_of(gap)) + "\n");
    EXPECT_EQ(got.err,
              "Error reading source_file \"" + source +
                  "\": Error { kind: InvalidData, message: \"source changed while it was scanned\" }\n");
    EXPECT_EQ(got.status, 1);
  }
}

// Asking where a sparse source's data and holes are moves the file position,
// which is put back for the reads that go on from it. Where it cannot be put
// back, the scan would read on from the wrong place and report windows at
// offsets they are not at: each way the position can fail to be set, in
// turn, ends the run on an error after the lines found before it, or (where
// nothing reads on from it) changes nothing.
TEST_F(Gapseek, FilePositionThatCannotBePutBackStopsTheRun) {
  const std::size_t mib = 1 << 20;
  const std::string gap = random_bytes(4096, 91);
  const std::string source = (dir_ / "source").string(), target = "0123456789" + gap;
  std::string data = random_bytes(4 * mib, 92);
  data.replace(mib / 2, gap.size(), gap);
  data.replace(3 * mib, gap.size(), gap);
  // Data, a hole, data with the window, a hole, data with it again.
  write_sparse(source, 8 * mib,
               {{0, std::string_view(data).substr(0, mib)},
                {3 * mib, std::string_view(data).substr(0, mib)},
                {6 * mib, std::string_view(data).substr(2 * mib, 2 * mib)}});
  const std::vector<std::string> args = {"missing-end", input_, std::to_string(target.size()),
                                         hex32(crc_of(target)), source};
  const Outcome clean = gapseek(args, {.file_size_limit = {}, .cwd = {}, .env = {{"GAPSEEK_THREADS", "1"}}});
  ASSERT_EQ(clean.status, 0);
  ASSERT_EQ(std::count(clean.out.begin(), clean.out.end(), '\n'), 4);  // Need, and three windows found
  for (int nth = 1; nth <= 16; ++nth) {
    SCOPED_TRACE(nth);
    const Outcome got = gapseek(args, testing_support::with_faults({{"GAPSEEK_THREADS", "1"},
                                                                    {"FAULT_CALL", "seek_set"},
                                                                    {"FAULT_NTH", std::to_string(nth)},
                                                                    {"FAULT_PATH", source}}));
    if (got.status == 0) {
      EXPECT_EQ(got.out, clean.out);
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_EQ(got.status, 1);
      EXPECT_TRUE(clean.out.starts_with(got.out)) << got.out;
      EXPECT_TRUE(got.err.starts_with("Error reading source_file \"" + source + "\": ")) << got.err;
    }
  }
}

// The file system contradicts itself once, as a file that changes between
// the two asks about its holes does: data where a hole is. The scan takes a
// block's worth as data and asks again, and goes on jumping over the holes
// after it; it does not read the 16 GiB of holes that follow as data (which
// takes far longer than the deadline here).
TEST_F(Gapseek, HolesContradictedOnceAreAskedAboutAgain) {
  const std::uint64_t gib = 1 << 30;
  const std::string gap = random_bytes(4096, 81);
  const std::string source = (dir_ / "source").string(), target = "0123456789" + gap;
  write_sparse(source, 16 * gib, {{0, random_bytes(4096, 82)}, {12 * gib, gap}});
  testing_support::RunOptions options = testing_support::with_faults({{"GAPSEEK_THREADS", "1"},
                                                                      {"FAULT_CALL", "seek_data"},
                                                                      {"FAULT_EFFECT", "zero"},
                                                                      {"FAULT_NTH", "1"},
                                                                      {"FAULT_PATH", source}});
  options.deadline = std::chrono::seconds(10);
  const Outcome got =
      gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source}, options);
  EXPECT_EQ(got.out, "Need 4096 bytes with crc " + hex32(crc_of(gap)) + "\nFound at " +
                         std::to_string(12 * gib) + ", md5 " + md5_hex(target) + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

// A window too long to keep, over a sparse source, reads none of its holes:
// its first window crosses them as later windows jump over them, so time
// follows the data at any window length. A byte inside the first window's
// hole cannot be read (a bad sector), past the bytes that leave with the
// first block and before the window the scan jumps to: reading the hole
// would stop the run. The window found holds holes too, read back as zeros.
TEST_F(Gapseek, FirstWindowCrossesHolesUnread) {
  const std::size_t mib = 1 << 20, window = gapseek::RING_WINDOW_MAX + 5 * mib, at = window + 10 * mib;
  const std::string head = random_bytes(4096, 75), tail = random_bytes(4096, 76);
  std::string gap(window, '\0');
  gap.replace(0, head.size(), head);
  gap.replace(window - tail.size(), tail.size(), tail);
  const std::string source = (dir_ / "source").string(), target = "0123456789" + gap;
  write_sparse(source, at + window + mib,
               {{0, random_bytes(4096, 77)}, {at, head}, {at + window - tail.size(), tail}});
  const Outcome got = gapseek(
      {"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source},
      testing_support::with_faults(
          {{"GAPSEEK_THREADS", "1"}, {"FAULT_PATH", source}, {"FAULT_OFFSET", std::to_string(2 * mib + 1)}}));
  EXPECT_EQ(got.out, "Need " + std::to_string(window) + " bytes with crc " + hex32(crc_of(gap)) +
                         "\nFound at " + std::to_string(at) + ", md5 " + md5_hex(target) + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

// The window before each thread's part is read twice: by that thread first,
// and by the thread before as the last bytes of its part. Changed between
// the two reads, each thread would scan on from its own view of it, and a
// window across the join, a copy of the window that either view alone
// finds or misses as a whole, is missed. The second thread's first read is
// held until the first thread is done, the bytes change, then it reads
// them: the run stops at the join, after the first part's lines. A window
// kept in memory, and one too long to keep (read twice).
TEST_F(Gapseek, WindowBeforeAThreadsPartChangedBetweenItsTwoReadsStopsTheRun) {
  const std::size_t mib = 1 << 20, size = 40 * mib;
  for (const std::size_t window : {std::size_t{4096}, 2 * mib + 12288}) {
    SCOPED_TRACE(window);
    // Where the second part starts: the data, all but the first window,
    // shared equally.
    const std::size_t join = window + (size - window) / 2;
    const std::string gap = random_bytes(window, 73);
    std::string bytes = random_bytes(size, 74);
    for (const std::size_t at : {5 * mib, join - 100, 30 * mib}) bytes.replace(at, window, gap);
    const std::string source = (dir_ / "source").string(), target = "0123456789" + gap;
    write_file(source, bytes);
    int pid = 0;
    auto options = testing_support::paused_at(
        "pread", 1,
        [&] {
          // The first thread done: the process has this thread and the
          // held one left.
          const auto tasks = "/proc/" + std::to_string(pid) + "/task";
          for (int waited = 0; waited < 60000; waited += 10) {
            if (std::distance(std::filesystem::directory_iterator(tasks), {}) <= 2) break;
            ::usleep(10000);
          }
          overwrite(source, join - 50, "\x01");
        },
        {{"GAPSEEK_THREADS", "2"}, {"FAULT_PATH", source}, {"FAULT_AT", std::to_string(join - window)}});
    options.while_running = [pid = &pid, inner = std::move(options.while_running)](int p) {
      *pid = p;
      inner(p);
    };
    const Outcome got = gapseek(
        {"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source}, options);
    EXPECT_EQ(got.out, "Need " + std::to_string(window) + " bytes with crc " + hex32(crc_of(gap)) +
                           "\nFound at " + std::to_string(5 * mib) + ", md5 " + md5_hex(target) + "\n");
    EXPECT_EQ(got.err,
              "Error reading source_file \"" + source +
                  "\": Error { kind: InvalidData, message: \"source changed while it was scanned\" }\n");
    EXPECT_EQ(got.status, 1);
  }
}

// Files in /proc and /sys report a length of 0 yet hold bytes: read as a
// stream, to their real end. This one's content is fixed.
TEST_F(Gapseek, SourceThatReportsNoLengthIsReadToItsEnd) {
  const std::string proc = "/proc/sys/kernel/ostype", out = (dir_ / "out").string();
  ASSERT_EQ(read_file(proc), "Linux\n");
  const std::string target = "0123456789Linux\n";
  const Outcome got = gapseek({"missing-end", input_, "16", hex32(crc_of(target)), proc, out});
  EXPECT_EQ(got.out, "Need 6 bytes with crc " + hex32(crc_of("Linux\n")) + "\nFound at 0, md5 " +
                         md5_hex(target) + "\n  wrote \"" + out + "\"\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(out), target);
}

// Threads share a large source; a read error in the middle segment is
// reported after every window before it and nothing after it, although
// later segments, scanned at the same time, hold matches too.
TEST_F(Gapseek, ThreadsStopAtAReadErrorInAMiddleSegment) {
  const std::size_t mib = 1 << 20, window = 100;
  const std::string gap = random_bytes(window, 12);
  std::string source = random_bytes(64 * mib, 13);
  const std::vector<std::size_t> before = {0, 5 * mib, 31 * mib},
                                 after = {33 * mib, 50 * mib, 64 * mib - window};
  for (const auto& offsets : {before, after}) {
    for (const std::size_t at : offsets) source.replace(at, window, gap);
  }
  write_file(dir_ / "source", source);
  const std::string target = "0123456789" + gap;
  const std::string bad = std::to_string(32 * mib + 12345);
  std::string found;
  for (const std::size_t at : before)
    found += "Found at " + std::to_string(at) + ", md5 " + md5_hex(target) + "\n";
  for (const std::string threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const Outcome got =
        gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)),
                 (dir_ / "source").string()},
                testing_support::with_faults({{"GAPSEEK_THREADS", threads}, {"FAULT_OFFSET", bad}, {"FAULT_PATH", "/source"}}));
    if (threads == "1") {
      // One thread reads in order with read(), which the fault does not
      // touch: every match, the control.
      std::string all = found;
      for (const std::size_t at : after)
        all += "Found at " + std::to_string(at) + ", md5 " + md5_hex(target) + "\n";
      EXPECT_EQ(got.out, "Need 100 bytes with crc " + hex32(crc_of(gap)) + "\n" + all);
      EXPECT_EQ(got.status, 0);
      continue;
    }
    EXPECT_EQ(got.out, "Need 100 bytes with crc " + hex32(crc_of(gap)) + "\n" + found);
    EXPECT_EQ(got.err, "Error reading source_file \"" + (dir_ / "source").string() +
                           "\": Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
    EXPECT_EQ(got.status, 1);
  }
}

// Threads that cannot be started (a process limit, no memory for a stack)
// leave the scan to those that did, or to this thread alone: four asked
// for, and the first, second or third start fails. The lines, standard
// error and status are those of one thread.
TEST_F(Gapseek, ThreadsThatCannotStartLeaveTheScanToThoseThatDid) {
  const std::uint64_t mib = 1 << 20, size = 64 * mib + 4096;
  const std::string gap = random_bytes(100, 64), target = "0123456789" + gap;
  const std::string source = (dir_ / "source").string();
  std::string expected = "Need 100 bytes with crc " + hex32(crc_of(gap)) + "\n";
  std::vector<std::pair<std::uint64_t, std::string_view>> pieces;
  // In every quarter, and the first and last windows.
  for (const std::uint64_t at :
       {std::uint64_t{0}, 5 * mib, 20 * mib + 1, 40 * mib + 7, 63 * mib, size - 100}) {
    pieces.emplace_back(at, gap);
    expected += "Found at " + std::to_string(at) + ", md5 " + md5_hex(target) + "\n";
  }
  write_sparse(source, size, pieces);
  const std::vector<std::string> args = {"missing-end", input_, std::to_string(target.size()),
                                         hex32(crc_of(target)), source};
  const Outcome one = gapseek(args, {.file_size_limit = {}, .cwd = {}, .env = {{"GAPSEEK_THREADS", "1"}}});
  EXPECT_EQ(one.out, expected);
  for (const std::string nth : {"1", "2", "3"}) {
    SCOPED_TRACE(nth);
    const Outcome got =
        gapseek(args, testing_support::with_faults({{"GAPSEEK_THREADS", "4"},
                                                    {"FAULT_CALL", "pthread_create"},
                                                    {"FAULT_NTH", nth},
                                                    {"FAULT_ERRNO", std::to_string(EAGAIN)}}));
    EXPECT_EQ(got.out, one.out);
    EXPECT_EQ(got.err, one.err);
    EXPECT_EQ(got.status, one.status);
  }
}

// Memory that runs out on a worker (its first buffer) or on the checking
// thread (its block for reading a long window again) ends the run with the
// out-of-memory line after the lines found before it: never an abort, nor a
// hang. In the second, a run of zero bytes where every window matches
// fills the worker's hand-over, where it waits, and it must be told to stop.
// The preloaded allocator is not the one AddressSanitizer uses.
TEST_F(Gapseek, OutOfMemoryOnAnyThreadEndsInOrder) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator is not the one the fault library replaces";
#endif
  const std::size_t mib = 1 << 20, size = 36 * mib;
  const std::string gap = random_bytes(2 * mib, 65), zeros(mib, '\0');
  // Stored, not holes: threads share a source's data, and these need two.
  const std::string filler(size, 'x'), stored_zeros(size, '\0');
  write_sparse(dir_ / "gaps", size, {{0, filler}, {mib, gap}, {30 * mib, gap}});
  // Zeros for the first 400001 windows, then a byte that is not zero every
  // half window: more matches than a worker can hand over without waiting,
  // and few enough lines should the run go on.
  std::vector<std::pair<std::uint64_t, std::string_view>> breaks{{0, stored_zeros}};
  for (std::uint64_t at = zeros.size() + 400000; at < size; at += zeros.size() / 2)
    breaks.emplace_back(at, "\x01");
  write_sparse(dir_ / "zeros", size, breaks);
  struct Case {
    std::string thread;  // where memory runs out
    const std::string& gap;
    std::string source;
    // Matches that may be shown before the failure, in order: the first
    // worker's, when the second worker's buffer is the one refused.
    std::vector<std::uint64_t> may_show;
  };
  const Case cases[] = {{"other", gap, "gaps", {mib}}, {"main", zeros, "zeros", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    const std::string source = (dir_ / c.source).string(), target = "0123456789" + c.gap;
    std::vector<std::string> shown = {"Need " + std::to_string(c.gap.size()) + " bytes with crc " +
                                      hex32(crc_of(c.gap)) + "\n"};
    for (const std::uint64_t at : c.may_show) {
      shown.push_back(shown.back() + "Found at " + std::to_string(at) + ", md5 " + md5_hex(target) + "\n");
    }
    const Outcome got =
        gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)), source},
                testing_support::with_faults({{"GAPSEEK_THREADS", "2"},
                                              {"FAULT_CALL", "malloc"},
                                              {"FAULT_MIN_SIZE", std::to_string(mib)},
                                              {"FAULT_THREAD", c.thread}}));
    EXPECT_NE(std::find(shown.begin(), shown.end(), got.out), shown.end()) << got.out;
    EXPECT_EQ(got.err, "Error reading source_file \"" + source + "\": Kind(OutOfMemory)\n");
    EXPECT_EQ(got.status, 1);
  }
}

TEST_F(Gapseek, BadThreadCountStopsTheRunFirst) {
  for (const std::string value : {"0", "", "abc", "-1", "2.5", "000", "+", "1e3", "99999999999999999999x"}) {
    SCOPED_TRACE(value);
    // Even before a wrong argument count.
    const Outcome got =
        gapseek({"missing-end"}, {.file_size_limit = {}, .cwd = {}, .env = {{"GAPSEEK_THREADS", value}}});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: GAPSEEK_THREADS must be a positive whole number, not \"" + value + "\"\n");
    EXPECT_EQ(got.status, 1);
  }
}

// REPAIR_SLIDE_KERNEL, a testing aid, changes how the window is slid and
// nothing else; a name this processor cannot honour stops the run, so that
// a test never passes on a kernel it did not ask for.
TEST_F(Gapseek, ForcedKernelFindsTheSameOrStopsTheRun) {
  const std::size_t window = 100;
  const std::string gap = random_bytes(window, 31);
  std::string source = random_bytes(300000, 32);
  const std::size_t planted[] = {0, 1000, 4095, 75000 - 37, 200001, source.size() - window};
  for (const std::size_t at : planted) source.replace(at, window, gap);
  write_file(dir_ / "source", source);
  const std::string target = "0123456789" + gap;
  const std::vector<std::string> args = {"missing-end", input_, std::to_string(target.size()),
                                         hex32(crc_of(target)), (dir_ / "source").string()};
  const auto run_with = [&](std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("GAPSEEK_THREADS", "1");
    return gapseek(args, {.file_size_limit = {}, .cwd = {}, .env = env});
  };
  const Outcome unset = run_with({});
  ASSERT_EQ(unset.status, 0) << unset.err;
  std::size_t found = 0;
  for (std::size_t at = 0; (at = unset.out.find("Found at ", at)) != std::string::npos; ++at) ++found;
  EXPECT_EQ(found, std::size(planted));

  for (const crc32::Kernel kernel :
       {crc32::Kernel::Serial, crc32::Kernel::Portable, crc32::Kernel::Avx512, crc32::Kernel::Gfni}) {
    const std::string name(crc32::kernel_name(kernel));
    SCOPED_TRACE(name);
    const Outcome got = run_with({{"REPAIR_SLIDE_KERNEL", name}});
    if (crc32::kernel_supported(kernel)) {
      EXPECT_EQ(got.out, unset.out);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
    } else {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err,
                "Error: REPAIR_SLIDE_KERNEL asks for \"" + name + "\", which this processor cannot run\n");
      EXPECT_EQ(got.status, 1);
    }
  }
  for (const std::string value : {"", "Portable", "avx512 ", "GFNI", "fast"}) {
    SCOPED_TRACE(value);
    const Outcome got = run_with({{"REPAIR_SLIDE_KERNEL", value}});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "Error: REPAIR_SLIDE_KERNEL must be serial, portable, avx512 or gfni, not \"" + value + "\"\n");
    EXPECT_EQ(got.status, 1);
  }
}

// Short and interrupted reads and writes of the files change nothing, on
// the paths that read once and the one that reads at offsets.
TEST_F(Gapseek, ShortAndInterruptedCallsChangeNothing) {
  // Windows kept with their block, kept in a ring, and read twice.
  for (const std::size_t window :
       {std::size_t{64}, std::size_t{(1 << 20) + 500}, std::size_t{gapseek::RING_WINDOW_MAX + 500}}) {
    SCOPED_TRACE(window);
    const std::string gap = random_bytes(window, 21);
    std::string source = random_bytes(2 * window + (3 << 20), 22);
    source.replace(1000, window, gap);
    source.replace(source.size() - window, window, gap);
    write_file(dir_ / "source", source);
    const std::string target = "0123456789" + gap;
    const std::vector<std::string> args = {"missing-end",
                                           input_,
                                           std::to_string(target.size()),
                                           hex32(crc_of(target)),
                                           (dir_ / "source").string(),
                                           (dir_ / "out").string()};
    const Outcome clean = gapseek(args);
    ASSERT_EQ(clean.status, 0);
    for (const std::string call : {"read", "pread", "write"}) {
      for (const std::string effect : {"short", "eintr"}) {
        SCOPED_TRACE(call + " " + effect);
        std::filesystem::remove(dir_ / "out");
        const Outcome got = gapseek(args, testing_support::with_faults({{"FAULT_CALL", call},
                                                                        {"FAULT_EFFECT", effect},
                                                                        {"FAULT_EVERY", effect == "eintr" ? "2" : "1"},
                                                                        {"FAULT_PATH", dir_.path().string()}}));
        EXPECT_EQ(got.out, clean.out);
        EXPECT_EQ(got.err, clean.err);
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(read_file(dir_ / "out") == target);
      }
    }
  }
}

// The second accepted candidate's write fails: the first stays whole in the
// output file, and no temporary file is left.
TEST_F(Gapseek, FailedSecondWriteKeepsTheFirst) {
  const std::string gap = random_bytes(5000, 31);
  write_file(dir_ / "source", gap + "-" + gap);
  const std::string target = "0123456789" + gap, out = (dir_ / "out").string();
  const std::string wrote = ", md5 " + md5_hex(target) + "\n  wrote \"" + out + "\"\n";
  // fsyncs in the directory: the first file, the directory, the second file.
  const Outcome got =
      gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)),
               (dir_ / "source").string(), out},
              testing_support::with_faults({{"FAULT_CALL", "fsync"}, {"FAULT_NTH", "3"}, {"FAULT_PATH", dir_.path().string()}}));
  EXPECT_EQ(got.out, "Need 5000 bytes with crc " + hex32(crc_of(gap)) + "\nFound at 0" + wrote +
                         "Found at 5001, md5 " + md5_hex(target) + "\n");
  EXPECT_EQ(got.err, "Error writing output_file \"" + out +
                         "\": Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(read_file(out) == target);
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"in", "out", "source"}));
}

// A result that cannot be written to standard output is a failure; a reader
// that went away is a quiet stop.
TEST_F(Gapseek, StandardOutputThatFailsIsAFailure) {
  struct Case {
    std::string to, err;
  };
  const Case cases[] = {{"/dev/full",
                         "Error writing standard output: Os { code: 28, kind: StorageFull, message: \"No "
                         "space left on device\" }\n"},
                        {"",
                         "Error writing standard output: Os { code: 9, kind: Uncategorized, message: \"Bad "
                         "file descriptor\" }\n"},
                        {"|", ""}};
  write_file(dir_ / "source", "xxabcdefxx");
  for (const Case& c : cases) {
    for (const bool with_source : {false, true}) {
      SCOPED_TRACE(c.to + (with_source ? " with a source" : ""));
      std::vector<std::string> args = {"missing-end", input_, "16", hex32(crc_of("0123456789abcdef"))};
      if (with_source) args.push_back((dir_ / "source").string());
      const Outcome got = gapseek(args, {.file_size_limit = {}, .cwd = {}, .stdout_to = c.to});
      EXPECT_EQ(got.err, c.err);
      EXPECT_EQ(got.status, 1);
    }
  }
}

TEST_F(Gapseek, FailedWriteLeavesTheOutputFileAsItWas) {
  const std::string target = "0123456789" + random_bytes(10000, 2);
  write_file(dir_ / "source", target.substr(10));
  write_file(dir_ / "out", "previous content");
  const Outcome got = gapseek({"missing-end", input_, std::to_string(target.size()), hex32(crc_of(target)),
                               (dir_ / "source").string(), (dir_ / "out").string()},
                              {.file_size_limit = 4096, .cwd = {}});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.err.find("kind: FileTooLarge"), std::string::npos) << got.err;
  EXPECT_EQ(read_file(dir_ / "out"), "previous content");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"in", "out", "source"}));
}

// An output file that is the source, by any name, would replace the source
// under its own scan: refused after the Need line, before anything is read
// or written. The input may be named, as it is read whole first.
TEST_F(Gapseek, OutputThatIsTheSourceIsRefused) {
  const std::string target = "0123456789abcdef";
  write_file(dir_ / "source", "abcdef--abcdef");
  const std::string src = (dir_ / "source").string();
  std::filesystem::create_symlink("source", dir_ / "link");
  std::filesystem::create_hard_link(dir_ / "source", dir_ / "hard");
  const std::string need = "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n";
  for (const std::string name : {"source", "link", "hard", "./source"}) {
    SCOPED_TRACE(name);
    const Outcome got = gapseek({"missing-end", "in", "16", hex32(crc_of(target)), "source", name},
                                {.file_size_limit = {}, .cwd = dir_.path()});
    EXPECT_EQ(got.out, need);
    EXPECT_EQ(got.err, "Error: output_file \"" + name + "\" is the same file as source_file \"source\"\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(read_file(src), "abcdef--abcdef");
  }
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"hard", "in", "link", "source"}));

  // A pipe named twice: a candidate written into it would be read back as
  // source, without end.
  const Outcome piped = testing_support::run_program(
      "/bin/bash",
      {"-c", "printf abcdef--abcdef | exec timeout 5 \"$0\" missing-end in 16 " + hex32(crc_of(target)) +
                 " /dev/stdin /dev/stdin",
       GAPSEEK_PATH},
      {.file_size_limit = {}, .cwd = dir_.path()});
  EXPECT_EQ(piped.out, need);
  EXPECT_EQ(piped.err, "Error: output_file \"/dev/stdin\" is the same file as source_file \"/dev/stdin\"\n");
  EXPECT_EQ(piped.status, 1);

  const Outcome got = gapseek({"missing-end", input_, "16", hex32(crc_of(target)), src, input_});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(input_), target);
}

// Reads one line from fd, waiting for it no longer than a program may run
// (a line that is held back never comes, however long the wait).
std::string read_line(int fd) {
  std::string line;
  char c;
  const int limit_ms = static_cast<int>(std::chrono::milliseconds(testing_support::PROGRAM_DEADLINE).count());
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0 || ::read(fd, &c, 1) != 1) return line + "<nothing more>";
    line += c;
  }
  return line;
}

// gapseek started on a FIFO source (target "0123456789abcdef" missing its
// last 6 bytes), its standard output into a pipe and, when given, its
// standard error to stderr_fd.
struct Started {
  testing_support::StartedProgram program;
  int out;  // the pipe's reading end
};

Started start_on_fifo(const std::string& input, const std::string& crc, const std::string& fifo,
                      int stderr_fd = -1) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    testing_support::own_process_group();
    ::dup2(out_pipe[1], 1);
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    ::close(out_pipe[0]);
    ::execl(GAPSEEK_PATH, GAPSEEK_PATH, "missing-end", input.c_str(), "16", crc.c_str(), fifo.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out_pipe[1]);
  return {testing_support::StartedProgram(pid), out_pipe[0]};
}

// Waits for it, with the usual deadline; its exit status, or -1 when a
// signal ended it.
int finish(Started& run) {
  const int status = run.program.wait();
  ::close(run.out);
  return status > 128 ? -1 : status;
}

// A script reading the output through a pipe sees each line as soon as it is
// complete: the Need line before the source is read, and a match while the
// source is still being written.
TEST_F(Gapseek, LinesReachAPipeAtOnce) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = "0123456789abcdef";
  Started run = start_on_fifo(input_, hex32(crc_of(target)), fifo);
  testing_support::FifoWriter source(fifo, run.program);  // once gapseek has opened it
  EXPECT_EQ(read_line(run.out), "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n");
  source.write("abcdef");
  EXPECT_EQ(read_line(run.out), "Found at 0, md5 " + md5_hex(target) + "\n");
  source.close();
  EXPECT_EQ(finish(run), 0);
}

// Everything that can be read from fd until it ends, waiting no longer
// than a program may run.
std::string read_all(int fd) {
  std::string all;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + testing_support::PROGRAM_DEADLINE;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or EIO from a terminal whose other side closed
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// With standard error on a terminal, a scan that lasts more than a second
// shows one self-updating progress line there, erased before the result
// line and at the end; standard output gets exactly its lines. (Every other
// test runs without a terminal and sees no progress line at all.)
TEST_F(Gapseek, ProgressLineOnATerminal) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int terminal = -1, terminal_side = -1;
  ASSERT_EQ(::openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr), 0);
  const std::string target = "0123456789abcdef";
  Started run = start_on_fifo(input_, hex32(crc_of(target)), fifo, terminal_side);
  ::close(terminal_side);
  testing_support::FifoWriter source(fifo, run.program);
  const std::string filler = random_bytes(100000, 41);
  // The pauses make the scan last past the first progress line's second,
  // and then past the next line's quarter of a second, however fast the
  // machine: a loaded one only lengthens them.
  source.write(filler);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  source.write(filler);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  source.write("abcdef");
  source.close();
  const std::string out = read_all(run.out);
  std::string shown = read_all(terminal);
  EXPECT_EQ(finish(run), 0);
  // Then the note a person at a terminal gets at the end (its line feed
  // made a carriage return and line feed by the terminal).
  const std::string note = "Note: 1 window has the needed CRC-32; name an output_file to write it.\r\n";
  EXPECT_TRUE(shown.ends_with(note)) << shown;
  shown.resize(shown.size() - std::min(shown.size(), note.size()));
  EXPECT_EQ(out, "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\nFound at 200000, md5 " +
                     md5_hex(target) + "\n");
  // The second part arrives in pieces, each a new reading.
  EXPECT_TRUE(shown.starts_with("\rscanned ")) << shown;
  EXPECT_NE(shown.find("\rscanned 195.3 KiB, "), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\x1b[K\r\x1b[K")) << shown;
  ::close(terminal);
}

// Small runs of each kind, and the files each must leave: the output file,
// when there is one, is the repaired file or is not there, and nothing else
// is left beside it.
struct SmallRuns {
  SmallRuns() {
    write_file(dir / "in", "0123456789");
    write_file(dir / "source", random_bytes(5000, 92) + gap + random_bytes(5000, 93));
  }
  std::vector<std::vector<std::string>> runs() const {
    const std::string in = (dir / "in").string(), source = (dir / "source").string();
    const std::string size = std::to_string(target.size()), crc = hex32(crc_of(target));
    return {{"missing-start", in, "100", "abc"},  // the Need line alone
            {"missing-start", in, size, crc, source},
            {"missing-end", in, size, crc, source, out().string(), md5_hex(target)}};
  }
  std::filesystem::path out() const { return dir / "out"; }
  void before() const { std::filesystem::remove(out()); }
  void check(const Outcome&) const {
    const auto names = dir.names();
    if (std::filesystem::exists(out())) {
      EXPECT_EQ(read_file(out()), target);
      EXPECT_EQ(names, (std::vector<std::string>{"in", "out", "source"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"in", "source"}));
    }
  }

  TempDir dir;
  const std::string gap = random_bytes(1000, 91), target = "0123456789" + gap;
};

// Memory that runs out at any allocation (the n-th failing, for each n in
// turn) ends the run in order: never an abort, but the normal output, or
// its first lines and one out-of-memory line with status 1. On two threads,
// so that the threads' shares of the source are worked out too.
TEST(GapseekMemory, EveryFailedAllocationEndsInOrder) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator is not the one the fault library replaces";
#endif
  const SmallRuns small;
  for (const auto& args : small.runs()) {
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    // The longest of these runs made 48 allocations when this was written.
    testing_support::sweep_failed_allocations(
        GAPSEEK_PATH, args, {{"GAPSEEK_THREADS", "2"}}, 100, 1, [&] { small.before(); },
        [&](const Outcome& got) {
          small.check(got);
          // Past the Need line, the scan's own line says what it was doing.
          if (got.status == 1 && !got.out.empty()) {
            ASSERT_GE(args.size(), 5u) << got.err;
            const bool reading = got.err.starts_with("Error reading ") &&
                                 got.err.find("source_file \"" + args[4] + "\": ") != std::string::npos;
            const bool writing =
                args.size() > 5 && got.err.starts_with("Error writing output_file \"" + args[5] + "\": ");
            EXPECT_TRUE(reading || writing) << got.err;
          }
        });
  }
}

// The same with the address space limited, from the least that the program
// can be loaded in: its start (the arguments), the Need line and the scan
// each meet the limit in turn.
TEST(GapseekMemory, EveryAddressSpaceLimitEndsInOrder) {
  SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
  const SmallRuns small;
  for (const auto& args : small.runs()) {
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    testing_support::sweep_address_space_limits(
        GAPSEEK_PATH, args, 1, [&] { small.before(); }, [&](const Outcome& got) { small.check(got); });
  }
}

// Under an address-space limit, memory runs out at ordinary sizes: an input
// of 300 MiB, a window of 300 MiB from a pipe. Each ends in its orderly
// line. (The sanitizers need more address space than any such limit.)
TEST_F(Gapseek, RunningOutOfMemoryUnderALimit) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizers need an unlimited address space";
#endif
#if TESTING_EMULATED
  GTEST_SKIP() << "qemu-user takes the emulated program's address space at its start, so no limit reaches "
                  "the program's own allocations";
#endif
  const std::uint64_t limit = 256 << 20, big = 300 << 20;
  write_file(dir_ / "big", "");
  std::filesystem::resize_file(dir_ / "big", big);
  const std::string big_file = (dir_ / "big").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"missing-end", big_file, std::to_string(big + 1), "0"},
       "\nerror reading input file \"" + big_file + "\": Kind(OutOfMemory)\n\n"},
      {{"missing-end", input_, std::to_string(big + 10), "0", "/dev/zero"},
       "Error reading initial block of source_file \"/dev/zero\": Kind(OutOfMemory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome got = gapseek(c.args, {.file_size_limit = {}, .address_space_limit = limit, .cwd = {}});
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 1);
  }
}

// Allocation failures must end in an orderly line. AddressSanitizer's
// allocator aborts on such requests instead of failing them, so these run in
// the plain build only.
TEST_F(Gapseek, HugeInputsAndWindowsFailInAnOrderlyWay) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator does not fail huge requests";
#endif
  // A sparse file that claims a terabyte: its buffer cannot be had.
  std::filesystem::resize_file(std::filesystem::path(input_), 1ull << 40);
  Outcome got = gapseek({"missing-end", input_, "1099511627777", "0"});
  EXPECT_EQ(got.err, "\nerror reading input file \"" + input_ + "\": Kind(OutOfMemory)\n\n");
  EXPECT_EQ(got.status, 1);

  // A window that cannot be had, from a source that never ends.
  write_file(dir_ / "small", "0123456789");
  const std::string small = (dir_ / "small").string();
  got = gapseek({"missing-end", small, "1000000000000000000", "0", "/dev/zero"});
  EXPECT_EQ(got.err, "Error reading initial block of source_file \"/dev/zero\": Kind(OutOfMemory)\n");
  EXPECT_EQ(got.status, 1);

  // A window just past 4 GiB from a pipe: a 32-bit address space cannot
  // hold it, where a length cut to 32 bits would have held 10 bytes and
  // slid a window of 2^32 + 10 over them; a 64-bit one finds the pipe short.
  got = testing_support::run_program(
      "/bin/bash",
      {"-c", "printf 0123456789abcdefghij | exec \"$0\" missing-end small 4294967316 0 /dev/stdin",
       GAPSEEK_PATH},
      {.file_size_limit = {}, .cwd = dir_.path()});
  EXPECT_EQ(got.err,
            sizeof(std::size_t) < 8
                ? "Error reading initial block of source_file \"/dev/stdin\": Kind(OutOfMemory)\n"
                : "Error reading initial block of source_file \"/dev/stdin\": Error { kind: UnexpectedEof, "
                  "message: \"failed to fill whole buffer\" }\n");
  EXPECT_EQ(got.status, 1);

  // A regular source shorter than the window is found short without first
  // taking the window's memory.
  got = gapseek({"missing-end", small, "1000000000000000000", "0", input_});
  EXPECT_EQ(got.err, "Error reading initial block of source_file \"" + input_ +
                         "\": Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }\n");
  EXPECT_EQ(got.status, 1);
}

}  // namespace
