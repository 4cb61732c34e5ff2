#include "engine/hooks/recall_daemon/ingest/alike.h"

#include "engine/base/value.h"

namespace tamberlow::recall_daemon {

bool AlikeEntries::take(double sim, std::string_view id, const Json& entry) {
  if (!wanted(sim)) return !closest_;
  if (scoring::restates(terms_, terms_of_(base::get_str(entry, "text")))) {
    duplicate_sim_ = sim;
    duplicate_ = std::string(id);
    return !closest_;
  }
  if (sim > resembled_sim_) {
    resembled_sim_ = sim;
    resembled_ = std::string(id);
  }
  return false;
}

}  // namespace tamberlow::recall_daemon
