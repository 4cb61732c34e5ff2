#include "engine/hooks/recall_daemon/consolidation/consolidation.h"

#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_locks.h"
#include "engine/hooks/recall_daemon/consolidation/pass_values.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <set>

namespace tamberlow::recall_daemon {

namespace store = entry_vault;

namespace {

constexpr std::array<std::string_view, 2> kScopeRefs{"project", "user"};
constexpr std::array<const char*, 5> kSummedKeys{"merged", "pruned", "reinforced", "decayed", "insights"};

std::atomic<RetireSeam> g_retire_seam{nullptr};

long long whole(const Json& stats, const char* key) {
  const Json* v = base::find(stats, key);
  if (v == nullptr || !v->is_number()) return 0;
  return base::to_int(*v).value_or(0);
}

}  // namespace

void DirPassLocks::acquire(const std::string& dir) {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return busy_.count(dir) == 0; });
  busy_.insert(dir);
}

bool DirPassLocks::try_acquire(const std::string& dir) {
  std::lock_guard<std::mutex> hold(mu_);
  return busy_.insert(dir).second;
}

void DirPassLocks::release(const std::string& dir) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    busy_.erase(dir);
  }
  cv_.notify_all();
}

bool DirPassLocks::held(const std::string& dir) const {
  std::lock_guard<std::mutex> hold(mu_);
  return busy_.count(dir) != 0;
}

// Held by the folder's identity: two spellings of one directory
// ("/p/.tamberlow/memory/", a root sent with a trailing "/", a root reached
// through a symbolic link, a project moved elsewhere while a pass runs) share
// one pass lock, and two folders one path led to in turn have two.
DirPassLocks::Hold::Hold(DirPassLocks& locks, std::string dir, bool wait)
    : locks_(locks), dir_(base::folder_key(dir)) {
  if (wait) {
    // A pass may wait long for another; holding an engine lock meanwhile
    // would stall every model look-up behind it.
    check_engine_locks("a consolidation pass lock");
    locks_.acquire(dir_);
    owns_ = true;
  } else {
    owns_ = locks_.try_acquire(dir_);
  }
}

DirPassLocks::Hold::~Hold() {
  if (owns_) locks_.release(dir_);
}

bool replace_dir_file(const std::string& path, std::string_view text) {
  // A pass over a directory that does not exist must not create it.
  const std::size_t slash = path.rfind('/');
  errno = 0;
  if (slash == std::string::npos || !base::is_dir(path.substr(0, slash))) {
    if (errno == 0) errno = ENOTDIR;
    return false;
  }
  base::PathLock lock(path);
  return base::atomic_write(path, text, {.tmp = base::TmpName::kUnique, .make_parents = false});
}

bool retire_unless_pinned(const std::string& dir, const std::string& jp, const std::string& id, std::string_view by) {
  if (const RetireSeam seam = g_retire_seam.load(std::memory_order_relaxed)) seam(id);
  // Under the lock a pin takes to check the entry and write its record: a
  // pin acknowledged before this is seen here, and one after it finds the
  // entry retired and is refused. An entry retired or erased since the pass
  // read it is left as it is too.
  store::DirWriteLock hold(dir);
  const store::Record latest = store::latest_version(jp, id);
  if (!latest || pass_values::retired(*latest) || pass_values::pinned(*latest)) return false;
  return store::append_invalidation(jp, id, by);
}

void set_retire_seam_for_testing(RetireSeam seam) { g_retire_seam.store(seam); }

Json Consolidation::consolidate_all(const OptNow& now) {
  Json totals = Json::object();
  totals["scopes"] = 0;
  for (const char* key : kSummedKeys) totals[key] = 0;

  // A snapshot, so request threads adding roots meanwhile are never blocked
  // by the passes and never change what this call walks.
  const std::set<std::string> roots = state_._seen_roots.snapshot();
  // One pass per directory however many roots lead to it: every project
  // shares the user directory, and a root reached through a link and
  // through its target is one project.
  std::set<std::string> passed;
  for (const std::string& root : roots) {
    for (std::string_view ref : kScopeRefs) {
      const std::string dir = calls.dir_for_ref ? calls.dir_for_ref(root, ref) : std::string();
      if (dir.empty() || !base::is_dir(dir) || !passed.insert(base::folder_key(dir)).second) continue;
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
