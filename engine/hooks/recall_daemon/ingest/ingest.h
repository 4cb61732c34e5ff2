// Ingestion: candidates become de-duplicated, reconciled memory entries
// (duplicate detection, supersession, reconciliation with near matches) with
// their relation edges and the edges derived from the event ledger.
//
// Holds (built with ingestion): ingest_candidates, _ingest_into,
// _reconcile_candidates, _derive_event_edges, _episodic_recurrence.
#pragma once

#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/engine_state.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

namespace tamberlow::recall_daemon {

class Ingest {
 public:
  Ingest(EngineState& state, ModelPool& models, Corpus& corpus) : state_(state), models_(models), corpus_(corpus) {}
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

 private:
  [[maybe_unused]] EngineState& state_;
  [[maybe_unused]] ModelPool& models_;
  [[maybe_unused]] Corpus& corpus_;
};

}  // namespace tamberlow::recall_daemon
