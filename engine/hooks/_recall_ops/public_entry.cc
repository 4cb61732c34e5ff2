#include "engine/hooks/_recall_ops/recall_ops.h"

namespace tamberlow::recall_ops {

Json public_entry(const Json& e) {
  Json out = Json::object();
  if (!e.is_object()) return out;
  for (const auto& [key, value] : e.items()) {
    if (!key.starts_with('_')) out[key] = value;
  }
  return out;
}

std::string text_or_empty(const Json& v) {
  if (!base::truthy(v)) return "";
  return v.is_string() ? v.get<std::string>() : base::value_text(v);
}

std::string field_text(const Json& record, std::string_view key) {
  const Json* v = base::find(record, key);
  return v != nullptr ? text_or_empty(*v) : std::string();
}

}  // namespace tamberlow::recall_ops
