#pragma once

// Test support: the MD5 of text, as gapseek prints it; and any digest of
// text by OpenSSL's own implementation, an oracle apart from ours.

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>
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

inline std::string openssl_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  std::string hex(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) std::snprintf(&hex[2 * i], 3, "%02x", digest[i]);
  return hex;
}

}  // namespace testing_support
