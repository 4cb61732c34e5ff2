/*
 * Hashes with OpenSSL's one-shot EVP_Digest and throws if that fails.
 */
#include "engine/base/md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace tamberlow::base {

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  std::string out(len * 2, '0');
  // Size 3 includes the NUL, which the next pair overwrites; the last lands on the string's own
  // terminator.
  for (unsigned int i = 0; i < len; ++i) std::snprintf(&out[i * 2], 3, "%02x", digest[i]);
  return out;
}

}  // namespace tamberlow::base
