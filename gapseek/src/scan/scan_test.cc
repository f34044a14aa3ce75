#include "gapseek/src/scan/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <random>
#include <sstream>
#include <thread>

#include "common/testing/bytes.h"
#include "common/testing/run_program.h"
#include "crc32/crc32.h"
#include "crc32/roll.h"
#include "crc32/testing/slide_oracle.h"
#include "digest/testing/md5_hex.h"

namespace gapseek {
namespace {

using testing_support::bytes_of;
using testing_support::md5_hex;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::uint32_t crc_of(std::string_view s) { return crc32::crc32_of(bytes_of(s)); }
// head followed by four bytes chosen so that the whole has CRC-32 want:
// feeding a 4-byte little-endian word x into register r gives Z^4(r XOR x).
std::string forge(std::string head, std::uint32_t want) {
  const auto x =
      static_cast<std::uint32_t>(crc32::unextend_by_zeros(crc32::to_register(crc32::Crc{want}), 4)) ^
      ~crc_of(head);
  for (int k = 0; k < 4; ++k) head += static_cast<char>(x >> (8 * k));
  return head;
}

struct Scan {
  std::string out, err;
  bool completed;
};

// Where a scan's source is kept.
enum class Kept { File, Pipe, Sparse };

// One scan of `source` for the bytes missing from `input`, of a target
// `missing` bytes longer whose missing part has CRC-32 needed.
struct ScanCase {
  Mode mode = Mode::MissingEnd;
  std::string_view input;
  std::uint64_t missing = 0;
  std::uint32_t needed = 0;
  std::string_view source;
  std::optional<std::string> output = std::nullopt;
  std::optional<md5::Md5Digest> md5 = std::nullopt;
  ScanTuning tuning = {};
  Kept kept = Kept::File;
  // Sparse: the pieces of source stored, the rest holes.
  const std::vector<std::pair<std::uint64_t, std::string_view>>* data = nullptr;
  // Scanned as one target of two, not alone.
  bool among_others = false;
};

// What a randomized round varies beside its loops, taken in turn: every
// combination comes up, and the table's length, a prime, shares no factor
// with the loops' lengths, so every value of a loop meets every entry. An output file is
// synced to disk on each write, so fewer than half the rounds write one.
struct Variation {
  Mode mode;
  bool digest;  // a target digest that rules out every candidate but the planted one
  bool output;
};
constexpr std::array<Variation, 11> VARIATIONS{{
    {Mode::MissingEnd, false, false},
    {Mode::MissingStart, true, false},
    {Mode::MissingEnd, true, true},
    {Mode::MissingStart, false, false},
    {Mode::MissingEnd, true, false},
    {Mode::MissingStart, false, true},
    {Mode::MissingEnd, false, true},
    {Mode::MissingStart, true, false},
    {Mode::MissingEnd, false, false},
    {Mode::MissingStart, true, true},
    {Mode::MissingStart, false, false},
}};

// The MD5 of the target the planted window completes.
md5::Md5Digest planted_md5(Mode mode, const std::string& input, const std::string& planted) {
  md5::Md5Context ctx;
  ctx.update(bytes_of(mode == Mode::MissingEnd ? input + planted : planted + input));
  return std::move(ctx).finish();
}

class ScanSource : public ::testing::Test {
 protected:
  Scan scan(const ScanCase& c) {
    const std::string path = (dir_ / "source").string();
    std::filesystem::remove(path);
    std::thread writer;
    switch (c.kept) {
      case Kept::Pipe:
        // A FIFO, fed by a thread while the scan reads it.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        writer = std::thread([path, bytes = std::string(c.source)] { write_file(path, bytes); });
        break;
      case Kept::Sparse: testing_support::write_sparse(path, c.source.size(), *c.data); break;
      case Kept::File: write_file(path, std::string(c.source)); break;
    }
    auto fd = common::open_for_reading(path);
    EXPECT_TRUE(fd.ok());
    GapJob job{SourceFile(std::move(*fd), "source"),
               {c.mode, common::ByteBuffer(c.input.begin(), c.input.end()), c.missing, crc32::Crc{c.needed},
                c.md5, c.output}};
    std::ostringstream out, err;
    bool completed;
    if (c.among_others) {
      // The same target second of two, beside one of another length that
      // wants a CRC-32 no window has: its lines are the ones after "2: ".
      const std::vector<ScanTarget> targets{
          {"1: ", {Mode::MissingEnd, {}, c.missing + 1, crc32::Crc{~c.needed}, std::nullopt, std::nullopt}},
          {"2: ", std::move(job.target)}};
      completed = gapseek::scan(job.source, targets, out, err, c.tuning)[1];
      if (writer.joinable()) writer.join();
      return {lines_after(out.str(), "2: "), lines_after(err.str(), "2: "), completed};
    }
    completed = scan_source(std::move(job), out, err, c.tuning);
    if (writer.joinable()) writer.join();
    return {out.str(), err.str(), completed};
  }

  // The lines of text that start with prefix, without it.
  static std::string lines_after(const std::string& text, const std::string& prefix) {
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) kept += line.substr(prefix.size()) + "\n";
    }
    return kept;
  }

  TempDir dir_;
};

TEST_F(ScanSource, ReportsEveryMatchInOrderIncludingBothEnds) {
  // "gap" at offset 0, overlapping runs in the middle, and at the very end.
  const std::string source = "gapxxgapgapxgap";
  const Scan got = scan({.input = "head-", .missing = 3, .needed = crc_of("gap"), .source = source});
  const std::string digest = md5_hex("head-gap");
  EXPECT_EQ(got.out, "Found at 0, md5 " + digest + "\nFound at 5, md5 " + digest + "\nFound at 8, md5 " +
                         digest + "\nFound at 12, md5 " + digest + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.completed);
}

TEST_F(ScanSource, WindowOfOneByteTestsEveryOffset) {
  const Scan got =
      scan({.mode = Mode::MissingStart, .input = "bc", .missing = 1, .needed = crc_of("a"), .source = "aaa"});
  const std::string digest = md5_hex("abc");
  EXPECT_EQ(got.out, "Found at 0, md5 " + digest + "\nFound at 1, md5 " + digest + "\nFound at 2, md5 " +
                         digest + "\n");
}

TEST_F(ScanSource, SourceShorterThanTheWindowOrExactlyAsLong) {
  const Scan short_source = scan({.input = "in", .missing = 5, .needed = crc_of("12345"), .source = "1234"});
  EXPECT_EQ(short_source.out, "");
  EXPECT_EQ(short_source.err,
            "Error reading initial block of source_file \"source\": Error { kind: UnexpectedEof, "
            "message: \"failed to fill whole buffer\" }\n");
  EXPECT_FALSE(short_source.completed);

  const Scan exact = scan({.input = "in", .missing = 5, .needed = crc_of("12345"), .source = "12345"});
  EXPECT_EQ(exact.out, "Found at 0, md5 " + md5_hex("in12345") + "\n");
  EXPECT_TRUE(exact.completed);

  const Scan none = scan({.input = "in", .missing = 5, .needed = crc_of("zzzzz"), .source = "1234567"});
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_TRUE(none.completed);
}

TEST_F(ScanSource, JoinsInModeOrderAndKeepsTheLastAcceptedCandidate) {
  // Two different 8-byte windows with one CRC-32: both accepted and written,
  // the file ends with the second.
  const std::uint32_t needed = 0x5EED1234;
  const std::string first = forge("ABCD", needed), second = forge("WXYZ", needed);
  const std::string out_path = (dir_ / "out").string();
  const Scan end = scan({.input = "0123456789",
                         .missing = 8,
                         .needed = needed,
                         .source = "--" + first + "-" + second,
                         .output = out_path});
  EXPECT_EQ(end.out, "Found at 2, md5 " + md5_hex("0123456789" + first) + "\n  wrote \"" + out_path +
                         "\"\nFound at 11, md5 " + md5_hex("0123456789" + second) + "\n  wrote \"" +
                         out_path + "\"\n");
  EXPECT_EQ(read_file(out_path), "0123456789" + second);

  const Scan start = scan({.mode = Mode::MissingStart,
                           .input = "0123456789",
                           .missing = 8,
                           .needed = needed,
                           .source = first,
                           .output = out_path});
  EXPECT_TRUE(start.completed);
  EXPECT_EQ(read_file(out_path), first + "0123456789");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"out", "source"}));
}

TEST_F(ScanSource, TargetMd5RejectsOtherCandidates) {
  const std::uint32_t needed = 0x0BADF00D;
  const std::string wrong = forge("ABCD", needed), right = forge("WXYZ", needed);
  md5::Md5Digest want;
  md5::Md5Context ctx;
  ctx.update(bytes_of("in" + right));
  want = std::move(ctx).finish();
  const std::string out_path = (dir_ / "out").string();
  const Scan got = scan({.input = "in",
                         .missing = 8,
                         .needed = needed,
                         .source = wrong + right,
                         .output = out_path,
                         .md5 = want});
  EXPECT_EQ(got.out, "Found at 0, md5 " + md5_hex("in" + wrong) + " != " + md5::digest_hex(want) +
                         ", skipping\nFound at 8, md5 " + md5::digest_hex(want) + "\n  wrote \"" + out_path +
                         "\"\n");
  EXPECT_EQ(read_file(out_path), "in" + right);
}

TEST_F(ScanSource, WriteFailureEndsTheScan) {
  const std::string out_path = (dir_ / "missing" / "out").string();
  const Scan got =
      scan({.input = "in", .missing = 3, .needed = crc_of("gap"), .source = "gapgap", .output = out_path});
  EXPECT_EQ(got.out, "Found at 0, md5 " + md5_hex("ingap") + "\n");
  EXPECT_EQ(got.err, "Error writing output_file \"" + out_path +
                         "\": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n");
  EXPECT_FALSE(got.completed);
}

// What the straightforward scan prints: one register pushed a byte at a
// time, every candidate joined in memory and hashed whole. Also gives the
// bytes the output file ends with.
struct Expected {
  std::string out;
  std::optional<std::string> file;
};

Expected oracle_scan(Mode mode, const std::string& input, std::size_t n, std::uint32_t needed,
                     const std::string& source, const std::optional<std::string>& output,
                     const std::optional<md5::Md5Digest>& target) {
  Expected e;
  crc32::RollingCrc roll(
      std::vector<std::uint8_t>(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n)));
  std::optional<std::pair<std::string, md5::Md5Digest>> last;  // a window and its digest, not hashed twice
  for (std::size_t offset = 0;; ++offset) {
    if (roll.crc() == needed) {
      const std::string window = source.substr(offset, n);
      const std::string candidate = mode == Mode::MissingEnd ? input + window : window + input;
      if (!last || last->first != window) {
        md5::Md5Context ctx;
        ctx.update(bytes_of(candidate));
        last.emplace(window, std::move(ctx).finish());
      }
      const md5::Md5Digest digest = last->second;
      e.out += "Found at " + std::to_string(offset) + ", md5 " + md5::digest_hex(digest);
      if (target && *target != digest) {
        e.out += " != " + md5::digest_hex(*target) + ", skipping\n";
      } else {
        e.out += "\n";
        if (output) {
          e.out += "  wrote \"" + *output + "\"\n";
          e.file = candidate;
        }
      }
    }
    if (offset + n >= source.size()) break;
    (void)roll.push(static_cast<std::uint8_t>(source[offset + n]));
  }
  return e;
}

// Every way through the scan against the straightforward one: windows from
// one byte to longer than a read block, each kernel, a window kept with its
// block, read again one window behind, or kept in a ring; a file and a
// pipe; matches at both ends, on block and lane edges, several per block,
// and dense runs where every window matches. Every other round the target
// is one of two, the other of another length: one target and many are held
// to the same contract.
TEST_F(ScanSource, AgreesWithTheStraightforwardScan) {
  std::mt19937 rng(17);
  const std::string input = "the part that was kept";
  const std::vector<crc32::Kernel> kernels = crc32::testing::kernels_here();
  const std::string out_path = (dir_ / "out").string();
  std::size_t round = 0;
  for (const std::size_t n : {1, 3, 64, 1000, 5000, 70001}) {
    for (const std::size_t block : {4099, 70000}) {
      // A source of three blocks and a bit, holding copies of one window
      // at its very start, on block edges and at its very end, and a run
      // of zeros longer than the window.
      const std::size_t len = n + 3 * block + 777;
      std::string source(len, '\0');
      for (auto& c : source) c = static_cast<char>(rng());
      const std::string planted = source.substr((len - n) / 2, n);
      for (const std::size_t at : {std::size_t{0}, block - 1, block, 2 * block + 1, len - n}) {
        source.replace(std::min(at, len - n), n, planted);
      }
      const std::size_t zeros_at = len / 3;
      std::fill_n(source.begin() + static_cast<std::ptrdiff_t>(zeros_at), std::min(n + 300, len - zeros_at),
                  '\0');

      for (const bool zero_window : {false, true}) {
        const std::uint32_t needed = crc_of(zero_window ? std::string(n, '\0') : planted);
        for (const crc32::Kernel kernel : kernels) {
          // Where the window is kept: with its block, in a ring, or not at
          // all (read twice; a pipe keeps a ring then).
          for (const int layout : {0, 1, 2}) {
            for (const Kept kept : {Kept::File, Kept::Pipe}) {
              const Variation& v = VARIATIONS[round++ % VARIATIONS.size()];
              std::optional<md5::Md5Digest> target;
              if (v.digest) target = planted_md5(v.mode, input, planted);
              const std::optional<std::string> output = v.output ? std::optional(out_path) : std::nullopt;
              SCOPED_TRACE(::testing::Message()
                           << "n=" << n << " block=" << block << " zeros=" << zero_window
                           << " kernel=" << crc32::kernel_name(kernel) << " layout=" << layout
                           << " pipe=" << (kept == Kept::Pipe) << " round=" << round);
              const Expected want = oracle_scan(v.mode, input, n, needed, source, output, target);
              std::filesystem::remove(out_path);
              const ScanTuning tuning{.block_len = block,
                                      .contiguous_window_max = layout == 0 ? n : n - 1,
                                      .ring_window_max = layout == 1 ? n : n - 1,
                                      .kernel = kernel};
              const Scan got = scan(
                  {v.mode, input, n, needed, source, output, target, tuning, kept, nullptr, round % 2 == 0});
              ASSERT_EQ(got.out, want.out);
              EXPECT_EQ(got.err, "");
              EXPECT_TRUE(got.completed);
              if (want.file) {
                EXPECT_EQ(read_file(out_path), *want.file);
              } else {
                EXPECT_FALSE(std::filesystem::exists(out_path));
              }
            }
          }
        }
      }
    }
  }
}

// Several threads, each over a segment of a file, against one: matches on
// segment edges and found out of order, dense runs across edges, sources
// that are tiny or whose end falls inside what a segment would cover.
TEST_F(ScanSource, ThreadsAgreeWithOneThread) {
  std::mt19937 rng(23);
  const std::string input = "kept";
  const std::string out_path = (dir_ / "out").string();
  std::size_t round = 0;
  for (const std::size_t n : {1, 7, 300, 5000}) {
    for (const std::size_t len : {n, n + 1, n + 4000, n + 100000}) {
      std::string source(len, '\0');
      for (auto& c : source) c = static_cast<char>(rng() % 4);  // few byte values: many matches
      const std::string planted = source.substr((len - n) / 2, n);
      for (const unsigned threads : {2u, 3u, 7u}) {
        const Variation& v = VARIATIONS[round++ % VARIATIONS.size()];
        const std::uint64_t min_segment = 500;
        // Copies of the window first, last, and ending on each segment's edge.
        std::string s = source;
        s.replace(0, n, planted);
        s.replace(len - n, n, planted);
        const std::uint64_t share = len > n ? (len - n) / threads : 0;
        for (unsigned k = 1; share != 0 && k < threads; ++k) {
          const std::size_t end = n + k * share;
          if (end >= n && end <= len) s.replace(end - n, n, planted);
        }
        const std::uint32_t needed = crc_of(planted);
        std::optional<md5::Md5Digest> target;
        if (v.digest) target = planted_md5(v.mode, input, planted);
        // Short windows match often here, and each write is synced: write
        // only for the longer ones.
        const std::optional<std::string> output =
            v.output && n >= 300 ? std::optional(out_path) : std::nullopt;
        SCOPED_TRACE(::testing::Message() << "n=" << n << " len=" << len << " threads=" << threads);
        std::filesystem::remove(out_path);
        ScanCase scan_case{v.mode, input, n, needed, s, output, target, {.block_len = 4096}};
        const Scan one = scan(scan_case);
        const std::string one_file = output ? read_file(out_path) : "";
        std::filesystem::remove(out_path);
        scan_case.tuning = {.block_len = 4096, .threads = threads, .min_segment_len = min_segment};
        const Scan many = scan(scan_case);
        ASSERT_EQ(many.out, one.out);
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.completed, one.completed);
        if (output) {
          EXPECT_EQ(read_file(out_path), one_file);
        }
      }
    }
  }
}

// A source with holes, which the scan jumps over where the window lies
// wholly in one, against the straightforward scan of the same bytes: holes
// at the start and the end, shorter and longer than the window, beside
// zeros stored as data; windows that match inside holes, on their edges or
// not at all; one thread and several, each way of keeping the window.
TEST_F(ScanSource, SparseSourceAgreesWithTheStraightforwardScan) {
  constexpr std::size_t BLOCK = 4096;  // the file system's unit of holes
  const std::vector<crc32::Kernel> kernels = crc32::testing::kernels_here();  // one a round, in turn
  std::mt19937 rng(31);
  const std::string input = "kept";
  const std::string out_path = (dir_ / "out").string();
  std::size_t round = 0;
  for (const std::size_t n : {1, 100, 4096, 6000, 20000}) {
    for (int layout_seed = 0; layout_seed < 5; ++layout_seed) {
      const std::size_t blocks = 4 + rng() % 16;
      std::string source(blocks * BLOCK + (layout_seed % 2 ? rng() % BLOCK : 0), '\0');
      std::vector<std::pair<std::uint64_t, std::string_view>> data;
      for (std::size_t b = 0; b * BLOCK < source.size(); ++b) {
        // Runs of holes one to six blocks long, some at the very start and
        // the very end; data blocks with zeros at their edges; zeros stored.
        const unsigned kind = rng() % 5;
        if (kind < 3 && !(layout_seed == 0 && b == 0)) {
          b += rng() % 6;
          continue;
        }
        const std::size_t at = b * BLOCK, len = std::min(BLOCK, source.size() - at);
        if (kind == 4) {
          for (std::size_t i = rng() % 50; i + rng() % 50 < len; ++i)
            source[at + i] = static_cast<char>(rng());
        }
        data.emplace_back(at, std::string_view(source).substr(at, len));
      }
      if (source.size() < n) continue;
      const std::size_t at = rng() % (source.size() - n + 1);
      const std::string planted = source.substr(at, n);  // maybe in a hole, maybe on its edge
      for (const bool zero_window : {false, true}) {
        const std::uint32_t needed = crc_of(zero_window ? std::string(n, '\0') : planted);
        for (const int layout : {0, 1, 2}) {
          for (const unsigned threads : {1u, 3u}) {
            const Variation& v = VARIATIONS[round % VARIATIONS.size()];
            const crc32::Kernel kernel = kernels[round++ % kernels.size()];
            std::optional<md5::Md5Digest> target;
            if (v.digest) target = planted_md5(v.mode, input, planted);
            const std::optional<std::string> output = v.output ? std::optional(out_path) : std::nullopt;
            SCOPED_TRACE(::testing::Message()
                         << "n=" << n << " size=" << source.size() << " zeros=" << zero_window
                         << " layout=" << layout << " threads=" << threads << " round=" << round
                         << " kernel=" << crc32::kernel_name(kernel));
            const Expected want = oracle_scan(v.mode, input, n, needed, source, output, target);
            std::filesystem::remove(out_path);
            const ScanTuning tuning{.block_len = 1000 + rng() % 3000,
                                    .contiguous_window_max = layout == 0 ? n : n - 1,
                                    .ring_window_max = layout == 1 ? n : n - 1,
                                    .kernel = kernel,
                                    .threads = threads,
                                    .min_segment_len = 1000};
            const Scan got =
                scan({v.mode, input, n, needed, source, output, target, tuning, Kept::Sparse, &data});
            ASSERT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, "");
            EXPECT_TRUE(got.completed);
            if (want.file) {
              EXPECT_EQ(read_file(out_path), *want.file);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace gapseek
