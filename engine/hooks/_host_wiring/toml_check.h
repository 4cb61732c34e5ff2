// The TOML parser's verdict on a configuration text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::host_wiring::internal {

// nullopt when `text` is a valid TOML document, else the parser's message.
std::optional<std::string> toml_error(std::string_view text);

}  // namespace tamberlow::host_wiring::internal
