/*
 * Turns an entry into its one-line text and tells whether its salience or provenance has a form
 * readers cannot use. The checks return a reason instead of throwing, whereas formatting throws
 * for an entry that is not a map.
 */
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <stdexcept>

#include "engine/base/text.h"
#include "engine/inhouse/_entry_vault/shown_text.h"

namespace tamberlow::entry_vault {

namespace {

// A set field's text: strings as they are, other values in their text form.
std::string field_text(const base::Json& e, std::string_view key) {
  const base::Json* v = base::find(e, key);
  // A false value counts as missing, so an entry whose id is null or "" gets no tag.
  if (v == nullptr || !base::truthy(*v)) return "";
  return base::value_text(*v);
}

}  // namespace

std::string _fmt_entry(const base::Json& e) {
  if (!e.is_object()) throw std::invalid_argument("entry is not a map");
  std::string line = "- " + shown_text(e);
  std::string id = field_text(e, "id");
  if (!id.empty()) line += " [m:" + id + "]";
  return line;
}

std::optional<std::string> malformed_field(std::string_view field, const Json& value) {
  if (field == "salience" && !base::to_real(value)) return "salience is not a number: " + base::value_text(value);
  // False values such as null pass as no provenance.
  if (field == "provenance" && !value.is_object() && base::truthy(value)) {
    return "provenance is not a map: " + base::value_text(value);
  }
  return std::nullopt;
}

std::optional<std::string> malformed_entry(const Json& entry) {
  // The array's order decides which reason is given: with both fields bad, salience is reported.
  for (std::string_view field : MALFORMED_FIELDS) {
    if (const Json* v = base::find(entry, field)) {
      if (std::optional<std::string> why = malformed_field(field, *v)) return why;
    }
  }
  return std::nullopt;
}

}  // namespace tamberlow::entry_vault
