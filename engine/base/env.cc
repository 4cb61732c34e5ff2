#include "engine/base/env.h"

#include <cstdlib>

namespace tamberlow::base {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env_or_empty(const char* name) { return env_value(name).value_or(std::string()); }

}  // namespace tamberlow::base
