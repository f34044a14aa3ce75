// A hole of known position, from the arguments through setup and the scan,
// against a straightforward scan that builds every candidate whole.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>

#include "common/testing/bytes.h"
#include "common/testing/run_program.h"
#include "crc32/crc32.h"
#include "crc32/testing/slide_oracle.h"
#include "digest/digest.h"
#include "gapseek/src/jobs_file.h"
#include "gapseek/src/scan/scan.h"
#include "gapseek/src/setup.h"

namespace gapseek {
namespace {

using testing_support::bytes_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::uint32_t crc_of(std::string_view s) { return crc32::crc32_of(bytes_of(s)); }

std::string digest_hex(digest::Algorithm algorithm, std::string_view bytes) {
  digest::Hasher ctx(algorithm);
  ctx.update(bytes_of(bytes));
  return std::move(ctx).finish().hex();
}

struct Expected {
  std::string out;
  std::optional<std::string> file;  // what the output file ends with, when one is written
};

// Every window of the source put into the hole of complete, and the whole
// candidate's CRC-32 computed afresh: the lines a scan prints, and the file
// it leaves at output.
Expected oracle(const std::string& complete, MissingRange hole, const std::string& source,
                const std::optional<digest::Digest>& target, const std::optional<std::string>& output) {
  Expected e;
  const auto algorithm = target ? target->algorithm() : digest::Algorithm::Md5;
  const std::uint32_t want = crc_of(complete);
  std::string candidate = complete;
  for (std::size_t at = 0; at + hole.len <= source.size(); ++at) {
    candidate.replace(hole.offset, hole.len, source, at, hole.len);
    if (crc_of(candidate) != want) continue;
    const std::string hex = digest_hex(algorithm, candidate);
    e.out +=
        "Found at " + std::to_string(at) + ", " + std::string(digest::algorithm_name(algorithm)) + " " + hex;
    if (target && target->hex() != hex) {
      e.out += " != " + target->hex() + ", skipping\n";
      continue;
    }
    e.out += "\n";
    if (output) {
      e.out += "  wrote \"" + *output + "\"\n";
      e.file = candidate;
    }
  }
  return e;
}

// What a round varies beside its loops, in turn (a prime count of rows:
// every loop value meets every row).
struct Variation {
  bool whole;  // the input given whole (the hole's bytes garbage), else with the hole cut out
  bool held;   // held as a single run holds it, else summarised and read again as a jobs run does
  std::optional<digest::Algorithm> digest;
  bool output;
};
constexpr std::array<Variation, 7> VARIATIONS{{
    {true, true, std::nullopt, false},
    {false, false, digest::Algorithm::Md5, true},
    {true, false, std::nullopt, false},
    {false, true, digest::Algorithm::Sha256, false},
    {true, false, digest::Algorithm::Sha1, true},
    {false, true, std::nullopt, true},
    {true, true, digest::Algorithm::Md5, false},
}};

// Holes at the start, the end and inside, of one byte to past the ring's
// limit and a read block; their bytes planted in the source at both ends,
// on block edges, stored as zeros or given as holes of a sparse source, or
// all zeros themselves; one thread and several, each kernel in turn, each
// way of keeping the window.
TEST(MissingRange, AgreesWithTheStraightforwardScan) {
  constexpr std::size_t BLOCK = 4096;  // the file system's unit of holes
  const std::vector<crc32::Kernel> kernels = crc32::testing::kernels_here();
  const TempDir dir;
  const std::string in_path = (dir / "in").string(), source_path = (dir / "source").string();
  const std::string out_path = (dir / "out").string();
  std::mt19937 rng(43);
  std::size_t round = 0;
  for (const std::size_t n : {1, 2, 100, 4096, 5000, 9000}) {
    for (const int where : {0, 1, 2}) {  // the hole at the start, inside, at the end
      const std::size_t around = 1 + rng() % 3000;
      std::string complete(n + around, '\0');
      for (auto& c : complete) c = static_cast<char>(rng());
      const std::size_t offset = where == 0 ? 0 : where == 2 ? around : rng() % (around + 1);
      const bool zero_hole = round % 5 == 4;
      if (zero_hole) std::fill_n(complete.begin() + static_cast<std::ptrdiff_t>(offset), n, '\0');
      const std::string missing = complete.substr(offset, n);

      // A source of a few blocks: a run of zeros, the missing bytes at its
      // start, on a block edge and at its end (the last copy whole), and
      // holes elsewhere.
      std::string source(n + BLOCK + rng() % (2 * BLOCK), '\0');
      for (auto& c : source) c = static_cast<char>(rng());
      std::fill_n(source.begin() + static_cast<std::ptrdiff_t>(source.size() / 3),
                  std::min(n + 300, source.size() - source.size() / 3), '\0');
      const std::size_t last_copy = source.size() - n;
      for (const std::size_t at : {std::size_t{0}, BLOCK - 1, last_copy}) {
        source.replace(std::min(at, last_copy), n, missing);
      }
      std::vector<std::pair<std::uint64_t, std::string_view>> data;
      const bool sparse = where == 1;
      for (std::size_t b = 0; b * BLOCK < source.size(); ++b) {
        const std::size_t at = b * BLOCK, len = std::min(BLOCK, source.size() - at);
        if (sparse && b % 3 == 1 && at + len <= last_copy) {
          std::fill_n(source.begin() + static_cast<std::ptrdiff_t>(at), len, '\0');
          continue;
        }
        data.emplace_back(at, std::string_view(source).substr(at, len));
      }
      testing_support::write_sparse(source_path, source.size(), data);

      for (const int layout : {0, 1, 2}) {
        for (const unsigned threads : {1u, 3u}) {
          const Variation& v = VARIATIONS[round % VARIATIONS.size()];
          const crc32::Kernel kernel = kernels[round++ % kernels.size()];
          SCOPED_TRACE(::testing::Message()
                       << "n=" << n << " offset=" << offset << " size=" << complete.size()
                       << " whole=" << v.whole << " held=" << v.held << " layout=" << layout
                       << " threads=" << threads << " kernel=" << crc32::kernel_name(kernel));
          std::string input = complete;
          if (v.whole) {
            for (std::size_t i = 0; i < n; ++i) input[offset + i] = static_cast<char>(rng());
          } else {
            input.erase(offset, n);
          }
          write_file(in_path, input);
          std::optional<digest::Digest> target;
          if (v.digest) {
            digest::Hasher ctx(*v.digest);
            ctx.update(bytes_of(complete));
            target = std::move(ctx).finish();
          }
          const JobArgs args{Mode::MissingRange,
                             in_path,
                             complete.size(),
                             crc_of(complete),
                             v.output ? std::optional(out_path) : std::nullopt,
                             target,
                             {offset, n}};
          std::vector<std::uint8_t> block(1 + rng() % 5000);
          auto input_read = v.held ? read_input(in_path, args) : summarize_input(in_path, args, block);
          ASSERT_TRUE(input_read);
          auto fd = common::open_for_reading(source_path);
          ASSERT_TRUE(fd);
          const SourceFile source_file(std::move(*fd), source_path);
          const std::vector<ScanTarget> targets{{"", make_target(args, std::move(*input_read))}};
          EXPECT_EQ(targets[0].target.needed_crc, crc32::Crc{crc_of(missing)});
          EXPECT_EQ(targets[0].target.input_again.has_value(), !v.held);

          const ScanTuning tuning{.block_len = 1000 + rng() % 3000,
                                  .contiguous_window_max = layout == 0 ? n : n - 1,
                                  .ring_window_max = layout == 1 ? n : n - 1,
                                  .kernel = kernel,
                                  .threads = threads,
                                  .min_segment_len = 1000};
          std::filesystem::remove(out_path);
          std::ostringstream out, err;
          const bool completed = scan(source_file, targets, out, err, tuning, {}).front();
          const Expected want = oracle(complete, {offset, n}, source, target, args.output_file);
          ASSERT_EQ(out.str(), want.out);
          EXPECT_EQ(err.str(), "");
          EXPECT_TRUE(completed);
          if (want.file) {
            EXPECT_EQ(read_file(out_path), *want.file);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace gapseek
