/*
 * Hashes the bytes in one OpenSSL call and spells the digest out as hex, throwing when that call
 * fails rather than returning a partial result.
 */
#include "engine/base/sha1.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tamberlow::base {

std::string sha1_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("sha1 digest failed");
  }
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa9 gives "a", then "9".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace tamberlow::base
