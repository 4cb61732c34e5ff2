#include "engine/base/path_locks.h"

#include "engine/base/path_identity.h"

#include <memory>
#include <unordered_map>

namespace tamberlow::base {

namespace {

struct Registry {
  std::mutex guard;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> by_path;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: locks may be taken during exit
  return *r;
}

}  // namespace

std::mutex& path_mutex(const std::string& path) {
  std::string key = canonical_path(path);
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto& slot = r.by_path[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace tamberlow::base
