/*
 * Keeps one process-wide list of the project loads under way, guarded by a single mutex. A
 * ProjectLoad adds its entry when built and takes it out by id when destroyed, and project_loads()
 * reports what the list holds at that moment.
 */
#include "engine/hooks/recall_daemon/daemon/project_loads.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace tamberlow::recall_daemon {

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
  std::uint64_t id = 0;
  std::string root;
  Clock::time_point since;
};

std::mutex g_mu;
std::uint64_t g_next = 0;
std::vector<Load>& loads() {
  // Allocated once and never freed, so a ProjectLoad destroyed while the process exits still finds
  // the vector.
  static auto* held = new std::vector<Load>;
  return *held;
}

}  // namespace

ProjectLoad::ProjectLoad(std::string root) {
  std::lock_guard<std::mutex> g(g_mu);
  id_ = ++g_next;
  loads().push_back({id_, std::move(root), Clock::now()});
}

ProjectLoad::~ProjectLoad() {
  std::lock_guard<std::mutex> g(g_mu);
  // Matched by id and not by root, since two loads of one root may overlap.
  std::erase_if(loads(), [&](const Load& l) { return l.id == id_; });
}

base::Json project_loads() {
  base::Json out = base::Json::array();
  std::lock_guard<std::mutex> g(g_mu);
  const Clock::time_point now = Clock::now();
  // Oldest first: the vector holds them in the order they began.
  for (const Load& l : loads()) {
    const double seconds = std::chrono::duration<double>(now - l.since).count();
    // Cut down to the tenth, not rounded: 1.97 seconds gives floor(19.7) / 10 = 1.9.
    out.push_back({{"root", l.root}, {"seconds", std::floor(seconds * 10.0) / 10.0}});
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
