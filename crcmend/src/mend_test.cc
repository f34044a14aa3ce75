/*
 * Checks mends end to end on buffers small enough to follow by hand. One test compares the whole
 * line describe gives, the other the whole buffer apply returns. Some fix lists are unsorted or
 * repeat an offset, so changed_bytes must sort and merge them first.
 */
#include "crcmend/src/mend.h"

#include <gtest/gtest.h>

#include <vector>

namespace crcmend {
namespace {

// The line of each class as scripts read it, from one small file.
TEST(Describe, SaysWhatChangesInEachClassesWords) {
  std::vector<std::uint8_t> bytes(30, 0);
  bytes[1] = 0x5a, bytes[2] = 0x40, bytes[10] = 0x12, bytes[11] = 0x34, bytes[12] = 0x56;
  struct Case {
    Mend mend;
    const char* want;
  };
  // The Burst case drops the first pair with subspan(1); the rest give 0x12 ^ 0x08 = 0x1a, 0x34 ^
  // 0x04 = 0x30 and 0x56 ^ 0x01 = 0x57.
  const ByteFix one_bit[] = {{1, 0x08}}, one_byte[] = {{2, 0x01}}, burst[] = {{12, 0x00}, {10, 0x08}, {12, 0x01}, {11, 0x04}};
  // The two masks at byte 7 merge into 0x05.
  const ByteFix two[] = {{20, 0x20}, {1, 0x08}}, three[] = {{7, 0x01}, {7, 0x04}, {29, 0x80}};
  const ByteFix three_apart[] = {{0, 0x01}, {5, 0x04}, {29, 0x80}};
  const Case cases[] = {
      {changed_bytes(MendClass::OneBit, one_bit), "flip bit 3 of byte 1 (0x5a -> 0x52)"},
      {changed_bytes(MendClass::OneByte, one_byte), "set byte 2 to 0x41 (was 0x40)"},
      {changed_bytes(MendClass::Burst, std::span(burst).subspan(1)), "change bytes 10-12 (12 34 56 -> 1a 30 57)"},
      {changed_bytes(MendClass::TwoBits, two), "flip bit 3 of byte 1 and bit 5 of byte 20 (0x5a -> 0x52, 0x00 -> 0x20)"},
      {changed_bytes(MendClass::ThreeBits, three), "flip bits 0 and 2 of byte 7 and bit 7 of byte 29 (0x00 -> 0x05, 0x00 -> 0x80)"},
      {changed_bytes(MendClass::ThreeBits, three_apart),
       "flip bit 0 of byte 0, bit 2 of byte 5 and bit 7 of byte 29 (0x00 -> 0x01, 0x00 -> 0x04, 0x00 -> 0x80)"},
      {cut(1000000, 65536), "cut 65536 bytes at 1000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.mend, bytes), c.want);
}

TEST(Apply, ChangesOrCutsOnlyWhatTheMendSays) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  const ByteFix fixes[] = {{4, 0xFF}, {0, 0x01}};
  // Qualified because the std::vector argument would also bring in std::apply by
  // argument-dependent lookup.
  EXPECT_EQ(crcmend::apply(changed_bytes(MendClass::TwoBits, fixes), bytes), (std::vector<std::uint8_t>{0, 2, 3, 4, 0xFA}));
  EXPECT_EQ(crcmend::apply(cut(1, 3), bytes), (std::vector<std::uint8_t>{1, 5}));
  // A cut may start at the end if it removes nothing.
  EXPECT_EQ(crcmend::apply(cut(5, 0), bytes), bytes);
}

}  // namespace
}  // namespace crcmend
