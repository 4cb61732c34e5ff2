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

}  // namespace tamberlow::recall_ops
