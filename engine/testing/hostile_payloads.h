// Random payloads for the hostile-input tests of programs that read one
// JSON object on standard input (the hooks).
#pragma once

#include "engine/base/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tamberlow::testing {

// `count` payloads drawn from `seed`: a JSON object in which each of `keys`
// is present two times in three, holding one of `odd` or one of `paths`
// (even odds); one payload in four is then cut at a random byte, and one in
// six is replaced by up to 3,000 random bytes. The same arguments give the
// same payloads.
std::vector<std::string> hostile_payloads(std::uint32_t seed, int count, const std::vector<std::string>& keys,
                                          const std::vector<base::Json>& odd, const std::vector<base::Json>& paths);

}  // namespace tamberlow::testing
