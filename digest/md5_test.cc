/*
 * Checks MD5 digests against fixed answers, feeding each message whole and again in pieces, so
 * that buffering in update must agree with hashing blocks in place. Lengths around 56 and 64 bytes
 * reach both padding cases in finish, and a last test covers the carry in the bit count.
 */
#include "digest/md5.h"

#include <gtest/gtest.h>

#include <string_view>

#include "common/testing/bytes.h"

namespace md5 {
namespace {

using testing_support::bytes_of;

// The default piece takes the whole message in one update; an empty message gets no update at all,
// so finish runs on a fresh context.
std::string hex_md5(std::string_view message, std::size_t piece = SIZE_MAX) {
  Md5Context ctx;
  for (std::size_t i = 0; i < message.size(); i += piece) ctx.update(bytes_of(message.substr(i, piece)));
  return md5::digest_hex(std::move(ctx).finish());
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    std::string_view message, digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex_md5(c.message), c.digest);
    // 63, 64 and 65 feed just under, exactly and just over one block at a time.
    for (std::size_t piece : {1, 3, 63, 64, 65}) EXPECT_EQ(hex_md5(c.message, piece), c.digest);
  }
}

TEST(Md5, BlockBoundaryLengths) {
  // Digests of runs of 'a', from an independent implementation.
  struct Case {
    std::size_t len;
    std::string_view digest;
  };
  // 55 is the longest length whose padding and bit count still fit in the same block.
  const Case cases[] = {{55, "ef1772b6dff9a122358552954ad0df65"},
                        {56, "3b0c8ac703f828b04c6c197006d17218"},
                        {63, "b06521f39153d618550606be297466d5"},
                        {64, "014842d480b571495a4a0363793f7367"},
                        {65, "c743a45e0d2e6a95cb859adae0248435"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string message(c.len, 'a');
    EXPECT_EQ(hex_md5(message), c.digest);
    EXPECT_EQ(hex_md5(message, 7), c.digest);
  }
}

TEST(Md5, CountCarriesIntoTheHighWord) {
  // 2^29 bytes are 2^32 bits: the low word wraps to 0 and the high word
  // takes the carry. Counted through the fields, without 512 MiB of data.
  Md5Context ctx;
  // This stands for 2^29 - 1 bytes, so update sees 63 waiting and the one byte also completes a
  // block.
  ctx.count = {0xFFFFFFF8u, 0};
  ctx.update(bytes_of("a"));
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
}

}  // namespace
}  // namespace md5
