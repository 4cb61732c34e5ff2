#include "engine/hooks/recall_daemon/consolidation/consolidation.h"

#include "engine/base/files.h"

#include <array>
#include <set>

namespace tamberlow::recall_daemon {

namespace {

constexpr std::array<std::string_view, 2> kScopeRefs{"project", "user"};
constexpr std::array<const char*, 5> kSummedKeys{"merged", "pruned", "reinforced", "decayed", "insights"};

long long whole(const Json& stats, const char* key) {
  const Json* v = base::find(stats, key);
  if (v == nullptr || !v->is_number()) return 0;
  return base::to_int(*v).value_or(0);
}

}  // namespace

Json Consolidation::consolidate_all(const OptNow& now) {
  Json totals = Json::object();
  totals["scopes"] = 0;
  for (const char* key : kSummedKeys) totals[key] = 0;

  // A snapshot, so request threads adding roots meanwhile are never blocked
  // by the passes and never change what this call walks.
  const std::set<std::string> roots = state_._seen_roots.snapshot();
  for (const std::string& root : roots) {
    for (std::string_view ref : kScopeRefs) {
      const std::string dir = calls.dir_for_ref ? calls.dir_for_ref(root, ref) : std::string();
      if (dir.empty() || !base::is_dir(dir)) continue;
      Json stats = Json::object();
      if (calls.consolidate_dir) {
        // One directory's failure must not cost the others their pass.
        try {
          stats = calls.consolidate_dir(dir, now, false);
        } catch (...) {
          continue;
        }
      }
      totals["scopes"] = totals["scopes"].get<long long>() + 1;
      for (const char* key : kSummedKeys) totals[key] = totals[key].get<long long>() + whole(stats, key);
    }
  }
  return totals;
}

}  // namespace tamberlow::recall_daemon
