#include "engine/hooks/recall_daemon/models/model_pool.h"

namespace tamberlow::recall_daemon {

std::string_view role_name(ModelRole role) {
  switch (role) {
    case ModelRole::kEmbed:
      return "embed";
    case ModelRole::kRerank:
      return "rerank";
    case ModelRole::kExtractor:
      return "extractor";
    case ModelRole::kReader:
      return "reader";
  }
  return "";
}

std::optional<ModelRole> role_from_name(std::string_view name) {
  for (ModelRole role : kModelRoles) {
    if (role_name(role) == name) return role;
  }
  return std::nullopt;
}

}  // namespace tamberlow::recall_daemon
