/*
 * Reads environment variables, keeping unset apart from empty, and lets one of them lengthen a
 * wait up to a cap.
 */
#include "engine/base/env.h"

#include "engine/base/value.h"

#include <algorithm>
#include <cstdlib>

namespace tamberlow::base {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env_or_empty(const char* name) { return env_value(name).value_or(std::string()); }

double stretched_seconds(const char* var, double product_sec, double cap_sec) {
  const char* text = std::getenv(var);
  if (text == nullptr) return product_sec;
  const std::optional<double> asked = parse_real(text);
  if (!asked || *asked <= product_sec) return product_sec;
  // A cap below product_sec cannot shorten the wait: 90 asked, product 30 and cap 10 give 30.
  return std::min(*asked, std::max(product_sec, cap_sec));
}

}  // namespace tamberlow::base
