#include "engine/hooks/recall_daemon/corpus/vector_claims.h"

namespace tamberlow::recall_daemon {

bool VectorClaims::claim(const std::string& folder_key) {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.insert(folder_key).second;
}

void VectorClaims::release(const std::string& folder_key) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.erase(folder_key);
}

bool VectorClaims::held(const std::string& folder_key) {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.contains(folder_key);
}

}  // namespace tamberlow::recall_daemon
