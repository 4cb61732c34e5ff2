#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <stdexcept>

#include "engine/base/text.h"

namespace tamberlow::entry_vault {

namespace {

// A set field's text: strings as they are, other values in their text form.
std::string field_text(const base::Json& e, std::string_view key) {
  const base::Json* v = base::find(e, key);
  if (v == nullptr || !base::truthy(*v)) return "";
  return base::value_text(*v);
}

}  // namespace

std::string _fmt_entry(const base::Json& e) {
  if (!e.is_object()) throw std::invalid_argument("entry is not a map");
  std::string line = "- " + base::strip(field_text(e, "text"));
  std::string id = field_text(e, "id");
  if (!id.empty()) line += " [m:" + id + "]";
  return line;
}

}  // namespace tamberlow::entry_vault
