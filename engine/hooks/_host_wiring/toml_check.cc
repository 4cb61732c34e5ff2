#include "engine/hooks/_host_wiring/toml_check.h"

#include <sstream>
#include <toml.hpp>

namespace tamberlow::host_wiring::internal {

std::optional<std::string> toml_error(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    (void)toml::parse(in, "config.toml");
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace tamberlow::host_wiring::internal
