/*
 * Checks the sweep against CRCs obtained independently of it: fixed values, images built byte by
 * byte, and hashers combined over zero runs. Most cases go through swept(), which captures the
 * printed lines, so an exact comparison also proves that no extra placement was reported. The
 * remaining cases call the step matcher and placement_line directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "main.h"
#include "run_program.h"

namespace zerofit {
namespace {

std::uint32_t crc_of(const std::vector<std::uint8_t>& bytes) { return common::crc32_of(bytes); }

// lead + core.size() must not exceed size, or the final resize would cut off the end of the core
// instead of adding zeros.
std::vector<std::uint8_t> image(std::size_t lead, const std::vector<std::uint8_t>& core, std::size_t size) {
  std::vector<std::uint8_t> img(lead, 0);
  img.insert(img.end(), core.begin(), core.end());
  img.resize(size, 0);
  return img;
}

std::string swept(const std::vector<std::uint8_t>& core, std::uint64_t core_start, std::uint64_t size,
                  std::uint32_t crc, std::optional<std::string> outfile = std::nullopt) {
  std::ostringstream out;
  sweep(core, core_start, size, crc, outfile, out);
  return out.str();
}

TEST(Sweep, WorkedExampleFindsEachPlacement) {
  const std::vector<std::uint8_t> core = {0x61, 0x62, 0x63};
  struct Case {
    std::uint32_t crc;
    std::string line;
  };
  // Three bytes of core in six leave 3 zeros to place. With core_start 1, leads 3, 2, 1 and 0
  // print pad 2, pad 1, pad 0 and drop 1.
  const Case cases[] = {{0x7BA73973, "pad 2\n"}, {0x37DB16EF, "pad 1\n"},
                        {0xCE2EB5AF, "pad 0\n"}, {0xB80B019C, "drop 1\n"},
                        {0x12345678, "found no match\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(swept(core, 1, 6, c.crc), c.line);
  }
  EXPECT_EQ(common::zero_run(6).crc(), 0xB1C2A1A3u);
}

TEST(Sweep, StepMatchesEveryImageBuiltAndHashed) {
  // Each placement's CRC by building the image, against the sweep's report.
  const std::vector<std::uint8_t> core = {9, 0, 8, 7, 0, 0, 6};
  const std::size_t size = 40;
  // Leads run from 0 to 33, both ends included; core_start 0 makes each line "pad" followed by the
  // lead itself.
  for (std::size_t lead = 0; lead + core.size() <= size; ++lead) {
    SCOPED_TRACE(lead);
    EXPECT_EQ(swept(core, 0, size, crc_of(image(lead, core, size))), placement_line(lead, 0));
  }
}

// Long sweeps run in lanes and blocks; placements at their edges must be
// found like any other. Each image's CRC here comes from the hasher, not
// from stepping.
TEST(MatchingSteps, FindsPlacementsAtLaneEdges) {
  const std::vector<std::uint8_t> core = {7, 1, 2, 3, 9};
  // One and a half blocks of fill, so the sweep has to go on past its first block.
  const std::uint64_t total_pad = 3 * SWEEP_BLOCK / 2;
  const std::uint64_t size = total_pad + core.size();
  const std::uint32_t zeros_inv = ~common::zero_run(size).crc();
  // Hashes the image without building it: zeros in front, the core, then the zeros behind joined
  // on by combine.
  const auto image_crc = [&](std::uint64_t lead) {
    common::Crc32Hasher h = common::zero_run(lead);
    h.update(core);
    h.combine(common::zero_run(total_pad - lead));
    return h.crc();
  };
  const std::uint64_t lane = SWEEP_BLOCK / SWEEP_LANES;
  // Steps count zero bytes behind the core. lane - 1 and lane straddle a multiple of the lane
  // length, and SWEEP_BLOCK - 1 is the last step below the limit passed to matching_steps.
  for (std::uint64_t step : {std::uint64_t{0}, lane - 1, lane, 3 * lane + 1, SWEEP_BLOCK - 1}) {
    SCOPED_TRACE(step);
    const std::uint32_t target = image_crc(total_pad - step);
    const auto got = matching_steps(~image_crc(total_pad), SWEEP_BLOCK, target, zeros_inv);
    // Stops the test here when nothing matched, as front() on an empty result is undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), step);
    // And through the whole sweep, across the block edge.
    std::ostringstream out;
    sweep(core, 0, size, target, std::nullopt, out);
    EXPECT_TRUE(out.str().starts_with("pad " + std::to_string(total_pad - step) + "\n")) << out.str();
  }
  const std::uint64_t past_block = SWEEP_BLOCK + 5;
  std::ostringstream out;
  sweep(core, 0, size, image_crc(total_pad - past_block), std::nullopt, out);
  EXPECT_TRUE(out.str().starts_with("pad " + std::to_string(total_pad - past_block) + "\n")) << out.str();
}

TEST(Sweep, EveryPlacementMatchesForACoreWithZeroRegister) {
  // 01 followed by crc_table[1] little-endian: its bare register is 0, so
  // every image has the CRC of all zeros.
  const std::vector<std::uint8_t> core = {0x01, 0x96, 0x30, 0x07, 0x77};
  const std::uint32_t zeros_crc = common::zero_run(8).crc();
  // 8 - 5 leaves 3 zeros, so leads 3 to 0 all match and are listed in falling order against
  // core_start 2.
  EXPECT_EQ(swept(core, 2, 8, zeros_crc), "pad 1\npad 0\ndrop 1\ndrop 2\n");

  testing_support::TempDir dir;
  const std::string out = (dir / "image").string();
  // With an outfile the sweep ends after its first match, lead 3, hence three zeros before the
  // core in the file.
  EXPECT_EQ(swept(core, 2, 8, zeros_crc, out), "pad 1\n");
  const auto written = testing_support::read_file(out);
  // The explicit length keeps the leading NULs, at which the literal would otherwise end.
  EXPECT_EQ(written, std::string("\0\0\0\x01\x96\x30\x07\x77", 8));
}

TEST(Sweep, CoreFillingTheWholeImage) {
  const std::vector<std::uint8_t> core = {1, 2, 3};
  // No fill is left, so lead 0 is the sole candidate and core_start alone decides between drop and
  // pad.
  EXPECT_EQ(swept(core, 4, 3, crc_of(core)), "drop 4\n");
  EXPECT_EQ(swept(core, 0, 3, crc_of(core)), "pad 0\n");
}

TEST(PlacementLine, PadsOrDrops) {
  EXPECT_EQ(placement_line(5, 2), "pad 3\n");
  EXPECT_EQ(placement_line(2, 2), "pad 0\n");
  // The smaller value is subtracted from the larger, so even the full 64-bit range does not wrap.
  EXPECT_EQ(placement_line(0, UINT64_MAX), "drop 18446744073709551615\n");
}

}  // namespace
}  // namespace zerofit
