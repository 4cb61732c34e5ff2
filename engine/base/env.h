// Reading the process environment. Both read it as it is at the call; a
// variable set to "" is set (a caller that treats "" as unset says so).
#pragma once

#include <optional>
#include <string>

namespace tamberlow::base {

// The value of an environment variable; nullopt when it is not set at all.
std::optional<std::string> env_value(const char* name);

// The value of an environment variable; "" when it is not set.
std::string env_or_empty(const char* name);

}  // namespace tamberlow::base
