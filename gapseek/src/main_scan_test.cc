/*
 * Runs scan_source over small source files in a temporary directory and compares the text it
 * writes, its result and the output file. The fixture writes the source, opens it, hands over a
 * GapJob and collects both streams. Default tuning applies, so one thread scans without a progress
 * line, and these sources are far shorter than a block. Expected digests are computed from the
 * input joined with the window.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "crc32.h"
#include "crc32_trim.h"
#include "main.h"
#include "run_program.h"

namespace gapseek {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::uint32_t crc_of(std::string_view s) { return common::crc32_of(bytes_of(s)); }
std::string md5_hex(std::string_view s) {
  md5::Md5Context ctx;
  ctx.update(bytes_of(s));
  return digest_hex(std::move(ctx).finish());
}

// head followed by four bytes chosen so that the whole has CRC-32 want:
// feeding a 4-byte little-endian word x into register r gives Z^4(r XOR x).
std::string forge(std::string head, std::uint32_t want) {
  // CRC-32 inverts its register at the end, so ~crc_of(head) is the register r after head and
  // ~want the one to arrive at. Stepping back over four zero bytes from ~want gives r XOR x, and
  // XORing r out leaves x.
  const std::uint32_t x = crc32_trim::unshift_zero_bytes(~want, 4) ^ ~crc_of(head);
  // Low byte first, to match the little-endian word above: x = 0x11223344 appends 44, 33, 22, 11.
  for (int k = 0; k < 4; ++k) head += static_cast<char>(x >> (8 * k));
  return head;
}

struct Scan {
  std::string out, err;
  // What scan_source returned: false after a failure, true for a scan that merely found nothing.
  bool completed;
};

class ScanSource : public ::testing::Test {
 protected:
  // Scans `source` for the bytes missing from `input` of a target `missing`
  // bytes longer whose missing part has CRC-32 needed.
  Scan scan(Mode mode, std::string_view input, std::uint64_t missing, std::uint32_t needed,
            std::string_view source, std::optional<std::string> output = std::nullopt,
            std::optional<md5::Md5Digest> md5 = std::nullopt) {
    write_file(dir_ / "source", std::string(source));
    auto fd = common::open_for_reading((dir_ / "source").string());
    EXPECT_TRUE(fd.ok());
    // SourceFile gets the bare word source as its name, not the path opened, so the expected
    // messages do not depend on the temporary directory.
    GapJob job{mode,
               std::vector<std::uint8_t>(input.begin(), input.end()),
               missing,
               needed,
               md5,
               SourceFile(std::move(*fd), "source"),
               std::move(output)};
    std::ostringstream out, err;
    const bool completed = scan_source(std::move(job), out, err);
    return {out.str(), err.str(), completed};
  }

  TempDir dir_;
};

TEST_F(ScanSource, ReportsEveryMatchInOrderIncludingBothEnds) {
  // "gap" at offset 0, overlapping runs in the middle, and at the very end.
  const std::string source = "gapxxgapgapxgap";
  // The match at 0 is the first window, checked before any sliding. The last byte is at 14, so the
  // last window starts at 14 + 1 - 3 = 12.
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

  // The first window is the only one here; the empty block after it ends the scan as a success.
  const Scan exact = scan(Mode::MissingEnd, "in", 5, crc_of("12345"), "12345");
  EXPECT_EQ(exact.out, "Found at 0, md5 " + md5_hex("in12345") + "\n");
  EXPECT_TRUE(exact.completed);

  // Seven bytes hold 7 - 5 + 1 = 3 windows, and none matching is not a failure.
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
  // Two dashes put first at 2; its 8 bytes and one more dash put second at 2 + 8 + 1 = 11.
  const Scan end = scan(Mode::MissingEnd, "0123456789", 8, needed, "--" + first + "-" + second, out_path);
  EXPECT_EQ(end.out, "Found at 2, md5 " + md5_hex("0123456789" + first) + "\n  wrote \"" + out_path +
                         "\"\nFound at 11, md5 " + md5_hex("0123456789" + second) +
                         "\n  wrote \"" + out_path + "\"\n");
  EXPECT_EQ(read_file(out_path), "0123456789" + second);

  const Scan start = scan(Mode::MissingStart, "0123456789", 8, needed, first, out_path);
  EXPECT_TRUE(start.completed);
  EXPECT_EQ(read_file(out_path), first + "0123456789");
  // After three writes of the output, no temporary file may remain beside it.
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
  // Both windows, at 0 and at 8, have the needed CRC-32, but only the second gives the wanted
  // digest, so the first is reported and not written.
  const Scan got = scan(Mode::MissingEnd, "in", 8, needed, wrong + right, out_path, want);
  EXPECT_EQ(got.out, "Found at 0, md5 " + md5_hex("in" + wrong) + " != " + digest_hex(want) +
                         ", skipping\nFound at 8, md5 " + digest_hex(want) + "\n  wrote \"" +
                         out_path + "\"\n");
  EXPECT_EQ(read_file(out_path), "in" + right);
}

TEST_F(ScanSource, WriteFailureEndsTheScan) {
  const std::string out_path = (dir_ / "missing" / "out").string();
  // The output's parent directory does not exist, so the write for offset 0 fails. The source
  // matches again at 3, and the absence of a second line shows that the scan stopped.
  const Scan got = scan(Mode::MissingEnd, "in", 3, crc_of("gap"), "gapgap", out_path);
  EXPECT_EQ(got.out, "Found at 0, md5 " + md5_hex("ingap") + "\n");
  EXPECT_EQ(got.err, "Error writing output_file \"" + out_path +
                         "\": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n");
  EXPECT_FALSE(got.completed);
}

}  // namespace
}  // namespace gapseek
