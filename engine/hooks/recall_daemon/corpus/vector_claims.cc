/*
 * Keeps the claimed folder keys in one set under a mutex, so that the first to claim a folder has
 * it until release, while a `HeldClaims` remembers each answer and gives back only what it won.
 */
#include "engine/hooks/recall_daemon/corpus/vector_claims.h"

#include "engine/base/path_identity.h"

#include <algorithm>

namespace tamberlow::recall_daemon {

bool VectorClaims::claim(const std::string& folder_key) {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.insert(folder_key).second;
}

void VectorClaims::release(const std::string& folder_key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(folder_key);
  }
  released_.notify_all();
}

bool VectorClaims::held(const std::string& folder_key) {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.contains(folder_key);
}

bool VectorClaims::wait_free(const std::string& folder_key, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return released_.wait_until(lock, until, [&] { return !held_.contains(folder_key); });
}

HeldClaims::~HeldClaims() {
  // Without claims `mine_` stays empty, so the null pointer is not followed.
  for (const std::string& key : mine_) claims_->release(key);
}

bool HeldClaims::makes(std::string_view dir) {
  if (claims_ == nullptr || dir.empty()) return true;
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const auto& p) { return p.first == dir; });
  // A refusal is remembered too: this making leaves the folder alone even after the other released
  // it.
  if (it != seen_.end()) return it->second;
  const std::string key = base::folder_key(std::string(dir));
  const bool mine = claims_->claim(key);
  if (mine) mine_.push_back(key);
  seen_.emplace_back(dir, mine);
  return mine;
}

}  // namespace tamberlow::recall_daemon
