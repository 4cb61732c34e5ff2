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

// A wait of the product's, `product_sec`, lengthened to the seconds `var`
// holds, at most `cap_sec`: tests whose subject is not that wait set it, so
// that a machine so loaded that the work waited for takes longer cannot
// fail them. It never shortens the wait; unset, or anything but a finite
// number, leaves the product's.
double stretched_seconds(const char* var, double product_sec, double cap_sec);

}  // namespace tamberlow::base
