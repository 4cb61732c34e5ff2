#include "engine/base/path_locks.h"

#include <filesystem>
#include <memory>
#include <unordered_map>

namespace tamberlow::base {

namespace {

// Absolute and lexically normal, so spellings of one file meet; a path the
// working folder cannot be joined to stays as written.
std::string lock_key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  std::string key = p.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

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
  std::string key = lock_key(path);
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto& slot = r.by_path[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace tamberlow::base
