#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/testing/bytes.h"
#include "common/testing/run_program.h"
#include "crc32/crc32.h"
#include "crc32/testing/slide_oracle.h"
#include "gapseek/src/scan/scan.h"

namespace gapseek {
namespace {

using testing_support::bytes_of;
using testing_support::TempDir;

struct Outcome {
  std::string out, err;
  std::vector<bool> ended;
};

// The lines of text that start with prefix, without it.
std::string lines_after(const std::string& text, const std::string& prefix) {
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) kept += line.substr(prefix.size()) + "\n";
  }
  return kept;
}

class ScanTargets : public ::testing::Test {
 protected:
  common::Fd open_source() {
    auto fd = common::open_for_reading((dir_ / "source").string());
    EXPECT_TRUE(fd.ok());
    return std::move(*fd);
  }

  Outcome jobs(const std::vector<ScanTarget>& targets, const ScanTuning& tuning) {
    const SourceFile source(open_source(), "source");
    std::ostringstream out, err;
    auto ended = scan(source, targets, out, err, tuning);
    return {out.str(), err.str(), std::move(ended)};
  }

  Outcome single(const Target& target, const ScanTuning& tuning) {
    std::ostringstream out, err;
    const bool ended = scan_source({SourceFile(open_source(), "source"), target}, out, err, tuning);
    return {out.str(), err.str(), {ended}};
  }

  TempDir dir_;
};

// Many targets scanned on threads, each over its own part of the source,
// against the same targets on one thread and against a scan of each alone: sources of
// few byte values (matches everywhere) and sparse ones (holes crossed, zero
// windows wanted); windows from one byte to several blocks, kept in the
// ring or read twice, copies planted across the parts' edges; every kernel.
TEST_F(ScanTargets, ManyOnThreadsAgreeWithOneThreadAndWithEachAlone) {
  const std::vector<crc32::Kernel> kernels = crc32::testing::kernels_here();
  std::mt19937 rng(41);
  constexpr std::size_t HOLE_UNIT = 4096;
  const std::vector<std::uint64_t> lengths = {1, 3, 64, 700, 2500, 6000, 9000};
  for (int round = 0; round < 24; ++round) {
    const bool sparse = round % 3 == 2;
    const std::size_t size = HOLE_UNIT * (6 + rng() % 10) + (sparse ? 0 : rng() % HOLE_UNIT);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() % (round % 2 ? 4 : 256));
    std::vector<std::pair<std::uint64_t, std::string_view>> data;
    if (sparse) {
      // Holes of one to three units between data units.
      for (std::size_t at = 0; at < size; at += HOLE_UNIT) {
        if (rng() % 3 == 0) {
          data.emplace_back(at, std::string_view(bytes).substr(at, HOLE_UNIT));
        } else {
          std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), HOLE_UNIT, '\0');
          at += HOLE_UNIT * (rng() % 3);
        }
      }
      testing_support::write_sparse(dir_ / "source", size, data);
    } else {
      testing_support::write_file((dir_ / "source").string(), bytes);
    }

    const unsigned threads = 2 + round % 2;
    std::vector<ScanTarget> targets;
    const std::size_t count = 1 + rng() % 7;
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint64_t len = lengths[rng() % lengths.size()];
      if (len > size) continue;
      // A window somewhere, at a part's edge, or of zeros; or no window's.
      const std::size_t edge = size / threads * (1 + rng() % threads);
      std::uint64_t at = rng() % (size - len + 1);
      if (rng() % 2 && edge >= len && edge <= size) at = edge - len + rng() % 2;
      at = std::min<std::uint64_t>(at, size - len);
      std::uint32_t crc = crc32::crc32_of(bytes_of(std::string_view(bytes).substr(at, len)));
      if (rng() % 4 == 0) crc = crc32::crc32_of(bytes_of(std::string(len, '\0')));
      if (rng() % 8 == 0) crc = static_cast<std::uint32_t>(rng());
      Target target{rng() % 2 ? Mode::MissingEnd : Mode::MissingStart,
                    common::ByteBuffer(rng() % 5, std::uint8_t{7}),
                    len,
                    crc32::Crc{crc},
                    std::nullopt,
                    std::nullopt};
      targets.push_back({std::to_string(10 + t) + ": ", std::move(target)});
    }
    const ScanTuning one{.block_len = 1000 + rng() % 3000,
                         .ring_window_max = 2000 + rng() % 6000,
                         .kernel = kernels[round % kernels.size()],
                         .min_segment_len = 1000};
    ScanTuning many = one;
    many.threads = threads;
    SCOPED_TRACE(::testing::Message() << "round " << round << " size " << size << " block " << one.block_len
                                      << " ring " << one.ring_window_max << " threads " << threads);
    const Outcome on_one = jobs(targets, one);
    const Outcome on_many = jobs(targets, many);
    ASSERT_EQ(on_many.out, on_one.out);
    EXPECT_EQ(on_many.err, on_one.err);
    EXPECT_EQ(on_many.ended, on_one.ended);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const Outcome alone = single(targets[t].target, one);
      const std::string& prefix = targets[t].prefix;
      EXPECT_EQ(lines_after(on_many.out, prefix), alone.out) << prefix;
      EXPECT_EQ(lines_after(on_many.err, prefix), alone.err) << prefix;
      EXPECT_EQ(on_many.ended[t], alone.ended[0]);
    }
  }
}

// Windows past the ring's limit but shorter than a block, beside other
// lengths: read twice they would leave in pieces not yet entered whole,
// where reads follow one length's first window and not another's, and an
// unchanged source would read as changed. They are kept in memory instead:
// the lines of each are those it gives alone. With one length alone such a
// window is read twice, its reads keeping to its pieces.
TEST_F(ScanTargets, WindowsShorterThanABlockBesideOtherLengthsAreFoundAsAlone) {
  std::mt19937 rng(57);
  std::string bytes(3000, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng() % 4);
  testing_support::write_file((dir_ / "source").string(), bytes);
  std::vector<ScanTarget> targets;
  for (const std::uint64_t len : {1, 2, 100, 300}) {
    const std::uint32_t crc = crc32::crc32_of(bytes_of(std::string_view(bytes).substr(1000, len)));
    targets.push_back({std::to_string(len) + ": ",
                       Target{Mode::MissingEnd, {}, len, crc32::Crc{crc}, std::nullopt, std::nullopt}});
  }
  const ScanTuning tuning{.block_len = 64, .ring_window_max = 0};
  const Outcome all = jobs(targets, tuning);
  EXPECT_EQ(all.err, "");
  for (const ScanTarget& t : targets) {
    const Outcome alone = single(t.target, tuning);
    EXPECT_EQ(lines_after(all.out, t.prefix), alone.out) << t.prefix;
    EXPECT_NE(alone.out, "") << t.prefix;
  }
  EXPECT_EQ(all.ended, std::vector<bool>(targets.size(), true));
}

}  // namespace
}  // namespace gapseek
