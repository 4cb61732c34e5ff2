// Curation: the operations clients call on stored memories. Look-up and
// listing, filtered search, remember (one fact or a batch), pin, forget,
// feedback, hard erase, edit_core, usage statistics, and the forwarding of
// the read tools, which take the whole engine.
//
// Holds (built with curation): list_entries, all_memory, search, remember,
// remember_batch, pin, forget, feedback, erase, edit_core, stats,
// _resolve_id, _find_dir, _apply_search_filters.
#pragma once

#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/engine_state.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

namespace tamberlow::recall_daemon {

class Curation {
 public:
  Curation(EngineState& state, ModelPool& models, Corpus& corpus, Retrieval& retrieval, Ingest& ingest)
      : state_(state), models_(models), corpus_(corpus), retrieval_(retrieval), ingest_(ingest) {}
  Curation(const Curation&) = delete;
  Curation& operator=(const Curation&) = delete;

 private:
  [[maybe_unused]] EngineState& state_;
  [[maybe_unused]] ModelPool& models_;
  [[maybe_unused]] Corpus& corpus_;
  [[maybe_unused]] Retrieval& retrieval_;
  [[maybe_unused]] Ingest& ingest_;
};

}  // namespace tamberlow::recall_daemon
