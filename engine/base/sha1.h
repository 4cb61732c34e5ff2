// SHA-1 digests, for file fingerprints that must match ones already stored
// (not for security).
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::base {

// The 40 lower-case hexadecimal digits of the SHA-1 digest of `data`.
std::string sha1_hex(std::string_view data);

}  // namespace tamberlow::base
