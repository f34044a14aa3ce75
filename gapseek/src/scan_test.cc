#include "scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <random>
#include <sstream>
#include <thread>

#include "bytes.h"
#include "crc32/crc32.h"
#include "crc32/roll.h"
#include "crc32/testing/slide_oracle.h"
#include "md5_hex.h"
#include "run_program.h"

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
  const auto x = static_cast<std::uint32_t>(crc32::unextend_by_zeros(crc32::to_register(crc32::Crc{want}), 4)) ^
                 ~crc_of(head);
  for (int k = 0; k < 4; ++k) head += static_cast<char>(x >> (8 * k));
  return head;
}

struct Scan {
  std::string out, err;
  bool completed;
};

class ScanSource : public ::testing::Test {
 protected:
  // Scans `source` for the bytes missing from `input` of a target `missing`
  // bytes longer whose missing part has CRC-32 needed.
  Scan scan(Mode mode, std::string_view input, std::uint64_t missing, std::uint32_t needed,
            std::string_view source, std::optional<std::string> output = std::nullopt,
            std::optional<md5::Md5Digest> md5 = std::nullopt, const ScanTuning& tuning = {},
            bool pipe = false, const std::vector<std::pair<std::uint64_t, std::string_view>>* data = nullptr) {
    const std::string path = (dir_ / "source").string();
    std::filesystem::remove(path);
    std::thread writer;
    if (pipe) {
      // A FIFO, fed by a thread while the scan reads it.
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      writer = std::thread([path, bytes = std::string(source)] { write_file(path, bytes); });
    } else if (data) {
      // Only these pieces stored, the rest holes.
      testing_support::write_sparse(path, source.size(), *data);
    } else {
      write_file(path, std::string(source));
    }
    auto fd = common::open_for_reading(path);
    EXPECT_TRUE(fd.ok());
    GapJob job{mode, common::ByteBuffer(input.begin(), input.end()), missing,          crc32::Crc{needed},
               md5,  SourceFile(std::move(*fd), "source"),           std::move(output)};
    std::ostringstream out, err;
    const bool completed = scan_source(std::move(job), out, err, tuning);
    if (writer.joinable()) writer.join();
    return {out.str(), err.str(), completed};
  }

  TempDir dir_;
};

TEST_F(ScanSource, ReportsEveryMatchInOrderIncludingBothEnds) {
  // "gap" at offset 0, overlapping runs in the middle, and at the very end.
  const std::string source = "gapxxgapgapxgap";
  const Scan got = scan(Mode::MissingEnd, "head-", 3, crc_of("gap"), source);
  const std::string digest = md5_hex("head-gap");
  EXPECT_EQ(got.out, "Found at 0, md5 " + digest + "\nFound at 5, md5 " + digest +
                         "\nFound at 8, md5 " + digest + "\nFound at 12, md5 " + digest + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.completed);
}

TEST_F(ScanSource, WindowOfOneByteTestsEveryOffset) {
  const Scan got = scan(Mode::MissingStart, "bc", 1, crc_of("a"), "aaa");
  const std::string digest = md5_hex("abc");
  EXPECT_EQ(got.out, "Found at 0, md5 " + digest + "\nFound at 1, md5 " + digest +
                         "\nFound at 2, md5 " + digest + "\n");
}

TEST_F(ScanSource, SourceShorterThanTheWindowOrExactlyAsLong) {
  const Scan short_source = scan(Mode::MissingEnd, "in", 5, crc_of("12345"), "1234");
  EXPECT_EQ(short_source.out, "");
  EXPECT_EQ(short_source.err,
            "Error reading initial block of source_file \"source\": Error { kind: UnexpectedEof, "
            "message: \"failed to fill whole buffer\" }\n");
  EXPECT_FALSE(short_source.completed);

  const Scan exact = scan(Mode::MissingEnd, "in", 5, crc_of("12345"), "12345");
  EXPECT_EQ(exact.out, "Found at 0, md5 " + md5_hex("in12345") + "\n");
  EXPECT_TRUE(exact.completed);

  const Scan none = scan(Mode::MissingEnd, "in", 5, crc_of("zzzzz"), "1234567");
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_TRUE(none.completed);
}

TEST_F(ScanSource, JoinsInModeOrderAndKeepsTheLastAcceptedCandidate) {
  // Two different 8-byte windows with one CRC-32: both accepted and written,
  // the file ends with the second.
  const std::uint32_t needed = 0x5EED1234;
  const std::string first = forge("ABCD", needed), second = forge("WXYZ", needed);
  const std::string out_path = (dir_ / "out").string();
  const Scan end = scan(Mode::MissingEnd, "0123456789", 8, needed, "--" + first + "-" + second, out_path);
  EXPECT_EQ(end.out, "Found at 2, md5 " + md5_hex("0123456789" + first) + "\n  wrote \"" + out_path +
                         "\"\nFound at 11, md5 " + md5_hex("0123456789" + second) +
                         "\n  wrote \"" + out_path + "\"\n");
  EXPECT_EQ(read_file(out_path), "0123456789" + second);

  const Scan start = scan(Mode::MissingStart, "0123456789", 8, needed, first, out_path);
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
  const Scan got = scan(Mode::MissingEnd, "in", 8, needed, wrong + right, out_path, want);
  EXPECT_EQ(got.out, "Found at 0, md5 " + md5_hex("in" + wrong) + " != " + md5::digest_hex(want) +
                         ", skipping\nFound at 8, md5 " + md5::digest_hex(want) + "\n  wrote \"" + out_path +
                         "\"\n");
  EXPECT_EQ(read_file(out_path), "in" + right);
}

TEST_F(ScanSource, WriteFailureEndsTheScan) {
  const std::string out_path = (dir_ / "missing" / "out").string();
  const Scan got = scan(Mode::MissingEnd, "in", 3, crc_of("gap"), "gapgap", out_path);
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
// and dense runs where every window matches.
TEST_F(ScanSource, AgreesWithTheStraightforwardScan) {
  std::mt19937 rng(17);
  const std::string input = "the part that was kept";
  const std::vector<crc32::Kernel> kernels = crc32::testing::kernels_here();
  const std::string out_path = (dir_ / "out").string();
  int round = 0;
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
            for (const bool pipe : {false, true}) {
              ++round;
              const Mode mode = round % 2 ? Mode::MissingEnd : Mode::MissingStart;
              // Half the rounds want one candidate's digest, so the others
              // are skipped.
              std::optional<md5::Md5Digest> target;
              if (round % 4 < 2) {
                md5::Md5Context ctx;
                ctx.update(bytes_of(mode == Mode::MissingEnd ? input + planted : planted + input));
                target = std::move(ctx).finish();
              }
              // A third write an output file (each write is synced to disk).
              const std::optional<std::string> output =
                  round % 3 == 0 ? std::optional<std::string>(out_path) : std::nullopt;
              SCOPED_TRACE(::testing::Message() << "n=" << n << " block=" << block << " zeros=" << zero_window
                                                << " kernel=" << static_cast<int>(kernel) << " layout="
                                                << layout << " pipe=" << pipe << " round=" << round);
              const Expected want = oracle_scan(mode, input, n, needed, source, output, target);
              std::filesystem::remove(out_path);
              const ScanTuning tuning{block, layout == 0 ? n : n - 1, layout == 1 ? n : n - 1, kernel};
              const Scan got = scan(mode, input, n, needed, source, output, target, tuning, pipe);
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
  int round = 0;
  for (const std::size_t n : {1, 7, 300, 5000}) {
    for (const std::size_t len : {n, n + 1, n + 4000, n + 100000}) {
      std::string source(len, '\0');
      for (auto& c : source) c = static_cast<char>(rng() % 4);  // few byte values: many matches
      const std::string planted = source.substr((len - n) / 2, n);
      for (const unsigned threads : {2u, 3u, 7u}) {
        ++round;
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
        const Mode mode = round % 2 ? Mode::MissingEnd : Mode::MissingStart;
        // Short windows match often here, and each write is synced: write
        // only for the longer ones.
        const std::optional<std::string> output =
            round % 3 == 0 && n >= 300 ? std::optional(out_path) : std::nullopt;
        SCOPED_TRACE(::testing::Message() << "n=" << n << " len=" << len << " threads=" << threads);
        std::filesystem::remove(out_path);
        const Scan one = scan(mode, input, n, needed, s, output, std::nullopt, {.block_len = 4096});
        const std::string one_file = output ? read_file(out_path) : "";
        std::filesystem::remove(out_path);
        const Scan many = scan(mode, input, n, needed, s, output, std::nullopt,
                               {.block_len = 4096, .threads = threads, .min_segment_len = min_segment});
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
  int round = 0;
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
          for (std::size_t i = rng() % 50; i + rng() % 50 < len; ++i) source[at + i] = static_cast<char>(rng());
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
            ++round;
            const Mode mode = round % 2 ? Mode::MissingEnd : Mode::MissingStart;
            const std::optional<std::string> output =
                round % 5 == 0 ? std::optional<std::string>(out_path) : std::nullopt;
            SCOPED_TRACE(::testing::Message() << "n=" << n << " size=" << source.size() << " zeros="
                                              << zero_window << " layout=" << layout << " threads=" << threads
                                              << " round=" << round << " kernel="
                                              << crc32::kernel_name(kernels[static_cast<std::size_t>(round) % kernels.size()]));
            const Expected want = oracle_scan(mode, input, n, needed, source, output, std::nullopt);
            std::filesystem::remove(out_path);
            const ScanTuning tuning{.block_len = 1000 + rng() % 3000,
                                    .contiguous_window_max = layout == 0 ? n : n - 1,
                                    .ring_window_max = layout == 1 ? n : n - 1,
                                    .kernel = kernels[static_cast<std::size_t>(round) % kernels.size()],
                                    .threads = threads,
                                    .min_segment_len = 1000};
            const Scan got = scan(mode, input, n, needed, source, output, std::nullopt, tuning, false, &data);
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

// A block slid a slice at a time finds what one register pushed a byte at a
// time finds, in order, whatever the slices' length, matches on their edges
// included; and it stops at the match it is told to stop at.
// Blocks of zeros entering a window of zeros are not slid: the windows in
// them must match, or not, exactly as sliding would have them, from blocks
// that are zeros only in part, or wholly once the window is, to zero runs
// shorter and longer than the window and than a block.
TEST(BlockSlider, ZeroBlocksMatchAsSlidingWouldHaveThem) {
  std::mt19937 rng(37);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = std::array<std::size_t, 4>{1, 5, 100, 700}[round % 4];
    std::string stream;
    while (stream.size() < 4000) {
      const std::size_t run = 1 + rng() % (rng() % 2 ? 50 : 1500);
      const bool zeros = rng() % 2 == 0;
      for (std::size_t i = 0; i < run; ++i) stream += zeros ? '\0' : static_cast<char>(rng());
    }
    const std::uint32_t want = round % 3 ? crc_of(std::string(n, '\0')) : crc_of(stream.substr(rng() % 3000, n));
    const auto oracle = crc32::testing::oracle_offsets(bytes_of(stream), n, want);
    ASSERT_TRUE(oracle);
    std::vector<std::uint64_t> want_offsets(oracle->begin() + (!oracle->empty() && oracle->front() == 0),
                                            oracle->end());
    const std::size_t block_len = std::array<std::size_t, 4>{1, 7, 64, 1000}[rng() % 4];
    SCOPED_TRACE(::testing::Message() << "round " << round << ", n " << n << ", block " << block_len);

    const auto bytes = bytes_of(stream);
    const auto kernels = crc32::testing::kernels_here();
    BlockSlider slider(n, crc32::Crc{want}, kernels[static_cast<std::size_t>(round) % kernels.size()], 1 << 20);
    crc32::Crc crc{crc_of(stream.substr(0, n))};
    std::vector<std::uint64_t> offsets;
    for (std::size_t at = n; at < bytes.size(); at += block_len) {
      const std::size_t len = std::min(block_len, bytes.size() - at);
      const Block block{bytes.subspan(at, len), bytes.subspan(at - n, len), at};
      const auto slid = slider.slide(block, crc, [&](std::size_t, std::uint64_t offset) {
        offsets.push_back(offset);
        return true;
      });
      ASSERT_TRUE(slid);
      crc = *slid;
      ASSERT_EQ(crc, crc32::Crc{crc_of(stream.substr(at + len - n, n))});
    }
    EXPECT_EQ(offsets, want_offsets);
  }
}

TEST(BlockSlider, SlicesFindEveryMatchInOrderAndStopWhenTold) {
  std::mt19937 rng(29);
  const std::size_t n = 5;
  std::string stream(3000, '\0');
  for (auto& c : stream) c = static_cast<char>(rng() % 2);  // two byte values: dense matches
  const std::uint32_t want = crc_of(stream.substr(1000, n));
  const auto oracle = crc32::testing::oracle_offsets(bytes_of(stream), n, want);
  ASSERT_TRUE(oracle);
  // The first window is not in the block: the block starts with the byte
  // after it, at base n.
  std::vector<std::uint64_t> want_offsets(oracle->begin() + (oracle->front() == 0), oracle->end());
  ASSERT_GT(want_offsets.size(), 20u);

  const auto bytes = bytes_of(stream);
  const Block block{bytes.subspan(n), bytes.first(bytes.size() - n), n};
  const crc32::Crc first{crc_of(stream.substr(0, n))};
  for (const std::size_t slice : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                  std::size_t{2995}, std::size_t{1} << 20}) {
    for (const crc32::Kernel kernel : crc32::testing::kernels_here()) {
      SCOPED_TRACE(::testing::Message() << "slice=" << slice << " kernel=" << crc32::kernel_name(kernel));
      BlockSlider slider(n, crc32::Crc{want}, kernel, slice);
      std::vector<std::uint64_t> offsets;
      const auto crc = slider.slide(block, first, [&](std::size_t i, std::uint64_t offset) {
        EXPECT_EQ(i + 1, offset);  // the window's last byte, enter[i], is at offset + n - 1
        offsets.push_back(offset);
        return true;
      });
      ASSERT_TRUE(crc);
      EXPECT_EQ(*crc, crc32::Crc{crc_of(stream.substr(stream.size() - n))});
      EXPECT_EQ(offsets, want_offsets);

      offsets.clear();
      const std::size_t stop_at = want_offsets.size() / 2;
      EXPECT_FALSE(slider.slide(block, first, [&](std::size_t, std::uint64_t offset) {
        offsets.push_back(offset);
        return offsets.size() <= stop_at;
      }));
      EXPECT_EQ(offsets.size(), stop_at + 1);
    }
  }
}

}  // namespace
}  // namespace gapseek
