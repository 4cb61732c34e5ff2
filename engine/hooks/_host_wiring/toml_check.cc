/*
 * Runs TOML texts through the parser and turns its exceptions into return values. The merge check
 * parses three texts, joins the first two as values and compares the result with the third, so
 * layout and comments play no part.
 */
#include "engine/hooks/_host_wiring/toml_check.h"

#include <sstream>
#include <toml.hpp>

namespace tamberlow::host_wiring::internal {

namespace {

std::optional<toml::value> parsed(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    return toml::parse(in, "config.toml");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Adds the keys of `add` to `into`, table by table; false when a key other
// than a table's is in both.
bool merge_into(toml::value& into, const toml::value& add) {
  if (!into.is_table() || !add.is_table()) return false;
  toml::table& table = into.as_table();
  for (const auto& [key, value] : add.as_table()) {
    const auto it = table.find(key);
    if (it == table.end()) {
      // With a.x in one text and a.y in the other, table a is in both and is merged a level down;
      // a.x in both ends in false, even for equal values.
      table.emplace(key, value);
    } else if (!merge_into(it->second, value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> toml_error(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    (void)toml::parse(in, "config.toml");
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

bool toml_adds_exactly(std::string_view base, std::string_view addition, std::string_view combined) {
  std::optional<toml::value> want = parsed(base);
  const std::optional<toml::value> add = parsed(addition);
  const std::optional<toml::value> got = parsed(combined);
  // The order matters: merge_into changes want in place, and the comparison needs the merged
  // result.
  return want && add && got && merge_into(*want, *add) && *want == *got;
}

}  // namespace tamberlow::host_wiring::internal
