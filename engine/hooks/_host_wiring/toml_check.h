// The TOML parser's verdict on a configuration text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::host_wiring::internal {

// nullopt when `text` is a valid TOML document, else the parser's message.
std::optional<std::string> toml_error(std::string_view text);

// Whether `combined` holds exactly the values of `base` together with those
// of `addition`: their tables merged, no value of either changed, moved into
// another table or added twice. False when any of the three does not parse.
bool toml_adds_exactly(std::string_view base, std::string_view addition, std::string_view combined);

}  // namespace tamberlow::host_wiring::internal
