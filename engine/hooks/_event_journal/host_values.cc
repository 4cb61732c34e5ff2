/*
 * Looks up members of loosely typed JSON objects, with nullptr or a default standing for no usable
 * value.
 */
#include "engine/hooks/_event_journal/host_values.h"

namespace tamberlow::event_journal {

std::string as_text(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::value_text(v);
}

const base::Json* non_empty(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::find(obj, key);
  return v != nullptr && base::truthy(*v) ? v : nullptr;
}

std::string non_empty_text(const base::Json& obj, std::string_view key, std::string_view dflt) {
  const base::Json* v = non_empty(obj, key);
  // A stored 0 gives `dflt`, not "0", since non_empty() has already turned it into nullptr.
  return v != nullptr ? as_text(*v) : std::string(dflt);
}

const base::Json* given(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::find(obj, key);
  // Unlike non_empty(), this keeps false, 0 and "".
  return v != nullptr && !v->is_null() ? v : nullptr;
}

}  // namespace tamberlow::event_journal
