/*
 * Sorts each entry offered into duplicate or resembled by whether the candidate restates it,
 * keeping the id and similarity of the best one so far.
 */
#include "engine/hooks/recall_daemon/ingest/alike.h"

#include "engine/base/value.h"
#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::recall_daemon {

bool AlikeEntries::take(double sim, std::string_view id, const Json& entry) {
  // An entry is unwanted only once a duplicate is held, and without closest_ that settles the
  // search.
  if (!wanted(sim)) return !closest_;
  if (scoring::restates(terms_, terms_of_(base::get_str(entry, "text")))) {
    duplicate_sim_ = sim;
    duplicate_ = std::string(id);
    return !closest_;
  }
  // Among equal similarities the first entry taken stays.
  if (sim > resembled_sim_) {
    resembled_sim_ = sim;
    resembled_ = std::string(id);
  }
  return false;
}

void AlikeEntries::resemble_near(double sim, std::string_view id,
                                 std::string_view text, const Json &entry) {
  if (duplicate_ || resembled_)
    return;
  const std::string stored = base::get_str(entry, "text");
  if (scoring::text_sim(text, stored) < scoring::DUP_SIM_LEXICAL ||
      scoring::restates(terms_, terms_of_(stored)))
    return;
  resembled_sim_ = sim;
  resembled_ = std::string(id);
}

}  // namespace tamberlow::recall_daemon
