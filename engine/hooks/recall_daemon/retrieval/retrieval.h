// Retrieval: a query becomes the ranked, reranked, budgeted context block
// (candidate generation, graph, file and co-use boosts, lexical top-ups, the
// exact event-ledger digests), plus iterative retrieval and deep recall.
//
// Holds (built with the retrieval road): retrieve, retrieve_iter,
// deep_recall, _candidates_for_query, _graph_related_ids, _assoc_boost,
// _ledger_causal_digest, _ledger_state_digest.
#pragma once

#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/engine_state.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

namespace tamberlow::recall_daemon {

class Retrieval {
 public:
  Retrieval(EngineState& state, ModelPool& models, Corpus& corpus) : state_(state), models_(models), corpus_(corpus) {}
  Retrieval(const Retrieval&) = delete;
  Retrieval& operator=(const Retrieval&) = delete;

 private:
  [[maybe_unused]] EngineState& state_;
  [[maybe_unused]] ModelPool& models_;
  [[maybe_unused]] Corpus& corpus_;
};

}  // namespace tamberlow::recall_daemon
