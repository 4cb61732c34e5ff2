// The stored facts alike enough to a candidate to be its duplicate (by
// vectors at or over DUP_SIM_SEMANTIC, or by words at or over
// DUP_SIM_LEXICAL), sorted out by what the candidate says: the closest one
// it restates (same_fact.h) is the one it duplicates; while there is none,
// the closest one it does not restate is the one it resembles, a fact it
// may correct ("The upload size limit is now 25 MB." beside "… is 10 MB.")
// or another fact worded alike. The nearest fact by vectors below the
// duplicate bound yet a near match (RECONCILE_MIN_SIM) is resembled too
// when the words of the two are alike and the candidate does not restate
// it (resemble_near): a short fact whose number changed may fall just
// under the bound by its vectors, and such a fact is never a duplicate.
// Ingestion skips a duplicate and stores a fact that resembles another;
// reconciliation shows the resembled pair to the extractor, which judges
// whether the new fact replaces the old.
#pragma once

#include "engine/hooks/_scoring/same_fact.h"
#include "engine/hooks/recall_daemon/corpus/fact_terms_cache.h"
#include "engine/hooks/recall_daemon/ingest/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

class AlikeEntries {
 public:
  // `terms` are the candidate's; `terms_of` gives an entry's, and must
  // outlive this. With `closest` the closest restated entry is the
  // duplicate, else the first one taken.
  AlikeEntries(const scoring::FactTerms& terms, FactTermsOf& terms_of, bool closest)
      : terms_(terms), terms_of_(terms_of), closest_(closest) {}

  // Takes an entry alike enough, with its similarity (the caller passes
  // over one it must not compare, such as another occurrence of an
  // episodic event). True once nothing taken later can change the
  // duplicate: a restated entry found and the first will do.
  bool take(double sim, std::string_view id, const Json& entry);
  // Whether an entry of similarity `sim` can still change the outcome.
  bool wanted(double sim) const { return !duplicate_ || (closest_ && sim > duplicate_sim_); }

  // Takes a near match by vectors below the duplicate bound, the
  // candidate being `text`, as resembled when their words are alike
  // (DUP_SIM_LEXICAL) and it does not restate the entry, while no entry
  // alike enough to be a duplicate was taken.
  void resemble_near(double sim, std::string_view id, std::string_view text,
                     const Json &entry);

  const std::optional<std::string>& duplicate() const { return duplicate_; }
  // The entry resembled; nullopt when there is a duplicate.
  std::optional<std::string> resembled() const { return duplicate_ ? std::nullopt : resembled_; }

 private:
  const scoring::FactTerms& terms_;
  FactTermsOf& terms_of_;
  bool closest_;
  std::optional<std::string> duplicate_, resembled_;
  double duplicate_sim_ = -1.0, resembled_sim_ = -1.0;
};

}  // namespace tamberlow::recall_daemon
