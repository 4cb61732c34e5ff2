#include "engine/base/erased_ids.h"

#include "engine/base/path_identity.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace tamberlow::base {

namespace {

struct Notes {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>, std::less<>> ids;  // (canonical folder, id)
};

Notes& notes() {
  static Notes* n = new Notes;  // never destroyed: writers may run during exit
  return *n;
}

std::atomic<bool> g_any{false};

}  // namespace

void note_erased(const std::string& dir, std::string_view id) {
  std::pair<std::string, std::string> key{canonical_dir(dir), std::string(id)};
  Notes& n = notes();
  std::lock_guard<std::mutex> hold(n.mu);
  n.ids.insert(std::move(key));
  g_any = true;
}

void unnote_erased(const std::string& dir, std::string_view id) {
  if (!any_erased()) return;
  const std::pair<std::string, std::string> key{canonical_dir(dir), std::string(id)};
  Notes& n = notes();
  std::lock_guard<std::mutex> hold(n.mu);
  n.ids.erase(key);
}

bool was_erased(const std::string& dir, std::string_view id) {
  if (!any_erased()) return false;
  const std::pair<std::string, std::string> key{canonical_dir(dir), std::string(id)};
  Notes& n = notes();
  std::lock_guard<std::mutex> hold(n.mu);
  return n.ids.contains(key);
}

bool any_erased() { return g_any.load(std::memory_order_acquire); }

}  // namespace tamberlow::base
