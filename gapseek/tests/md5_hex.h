#pragma once

// Test support: the MD5 of text, as gapseek prints it.

#include <string>
#include <string_view>

#include "common/testing/bytes.h"
#include "digest/md5.h"

namespace testing_support {

inline std::string md5_hex(std::string_view s) {
  md5::Md5Context ctx;
  md5::update_long(ctx, bytes_of(s));
  return md5::digest_hex(std::move(ctx).finish());
}

}  // namespace testing_support
