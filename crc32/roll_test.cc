/*
 * Checks the rolling CRC-32 against results reached another way: fixed values for the digits, a
 * fresh CRC of each window over a pseudorandom stream, and zero runs undone by matrices. Other
 * cases cover the ring's wrap, reads between pushes, and the empty window, which can be read but
 * not pushed into.
 */
#include "crc32/roll.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "common/testing/bytes.h"
#include "crc32/trim.h"

namespace crc32 {
namespace {

using testing_support::byte_vector;

TEST(RollingCrc, WorkedExampleOfTheDigits) {
  RollingCrc roll(byte_vector("12345678"));
  EXPECT_EQ(roll.crc(), 0x9AE0DAAFu);
  EXPECT_EQ(roll.window(), byte_vector("12345678"));
  EXPECT_EQ(roll.push('9'), 0x71952670u);
  EXPECT_EQ(roll.window(), byte_vector("23456789"));
}

TEST(RollingCrc, EveryPushMatchesAFreshCrcOfTheWindow) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> stream(600);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  for (std::size_t n : {1, 2, 7, 64, 255}) {
    SCOPED_TRACE(n);
    RollingCrc roll(std::vector<std::uint8_t>(stream.begin(), stream.begin() + n));
    // end is one past the newest byte: with n = 7 the first push brings in stream[7] and expects
    // bytes 1 to 7.
    for (std::size_t end = n + 1; end <= stream.size(); ++end) {
      const std::span<const std::uint8_t> expect(stream.data() + end - n, n);
      ASSERT_EQ(roll.push(stream[end - 1]), crc32_of(expect)) << end;
      // 97 shares no factor with these lengths, so for n above 1 the copies are taken at varying
      // ring positions.
      if (end % 97 == 0) {
        const auto window = roll.window();
        ASSERT_TRUE(std::equal(window.begin(), window.end(), expect.begin(), expect.end()));
      }
    }
  }
}

TEST(RollingCrc, WrapsAfterExactlyWindowLengthPushes) {
  RollingCrc roll(byte_vector("abcd"));
  for (char c : std::string_view("wxyz")) (void)roll.push(static_cast<std::uint8_t>(c));
  EXPECT_EQ(roll.pos(), 0u);
  EXPECT_EQ(roll.window(), byte_vector("wxyz"));
  // A one-byte ring wraps on every push.
  RollingCrc one(byte_vector("a"));
  (void)one.push('b');
  EXPECT_EQ(one.pos(), 0u);
  EXPECT_EQ(one.crc(), crc32_of(byte_vector("b")));
}

TEST(RollingCrc, ReadingTheWindowChangesNothing) {
  RollingCrc a(byte_vector("window"));
  RollingCrc b(byte_vector("window"));
  (void)a.push('!');
  (void)b.push('!');
  EXPECT_EQ(a.window(), a.window());
  EXPECT_EQ(a.push('?'), b.push('?'));
}

TEST(RollingCrc, EmptyWindow) {
  RollingCrc roll({});
  EXPECT_EQ(roll.crc(), 0u);
  EXPECT_EQ(roll.crc_reg(), Register{0xFFFFFFFF});
  EXPECT_TRUE(roll.window().empty());
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t byte = static_cast<std::uint8_t>(b);
    // With n = 0 no zeros follow the byte, so each entry is its plain CRC.
    EXPECT_EQ(roll.leave_table()[b], crc32_of({&byte, 1}));
  }
}

TEST(RollingCrcDeathTest, PushIntoEmptyWindowIsAProgrammingError) {
  EXPECT_DEATH(
      {
        RollingCrc roll({});
        (void)roll.push(1);
      },
      "assertion failed: window is not empty");
}

// The table for lengths with high bits set, checked by undoing the zero run
// with the matrix inverse, which shares nothing with the table's construction.
TEST(LeaveTable, HoldsForLongWindowLengths) {
  // The last length is 2^32 + 3; cut to 32 bits it would act as 3 and fail here.
  for (std::uint64_t n : {1000ull, 0x80000000ull, 0xFFFFFFFFull, 0x100000003ull}) {
    SCOPED_TRACE(n);
    const auto table = leave_table(n);
    // Steps of 15 take in both ends, 0 and 255.
    for (unsigned b = 0; b < 256; b += 15) {
      const std::uint8_t byte = static_cast<std::uint8_t>(b);
      EXPECT_EQ(unextend_by_matrices(table[b], n), crc32_of({&byte, 1}));
    }
  }
  // And from real bytes: crc(b || 1000 zeros) XOR crc(1000 zeros).
  std::vector<std::uint8_t> zeros(1000), with_byte(1001);
  // The rest stays zero, so the two CRCs differ only by what 0x5A contributes from 1000 bytes
  // back.
  with_byte[0] = 0x5A;
  EXPECT_EQ(leave_table(1000)[0x5A], crc32_of(with_byte) ^ crc32_of(zeros));
}

}  // namespace
}  // namespace crc32
