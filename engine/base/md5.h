// MD5 digests, for short stable fingerprints of texts (not for security).
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::base {

// The 32 lower-case hexadecimal digits of the MD5 digest of `data`.
std::string md5_hex(std::string_view data);

}  // namespace tamberlow::base
