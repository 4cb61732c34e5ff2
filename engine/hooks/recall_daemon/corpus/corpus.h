// The corpus: what the engine knows of the stored memories between requests.
// The entries of each memory directory as loaded (tagged with `_scope` and
// `_dir`) and their vectors, the similarity matrices, fast hybrid ranking,
// the relation-graph and co-use caches, and the use logs and injected-memory
// ring. Every cache here is shared by all request threads through SlotCache
// (engine_state.h): slots are replaced whole and never changed.
//
// Holds (built with retrieval's entry loading and ranking): _load_all,
// _current_cached, _entry_vectors, _bulk_sims, _rank_fast,
// _load_graph_cached, _load_assoc_cached, _record_uses, _record_injected.
#pragma once

#include "engine/hooks/recall_daemon/engine_state.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include <string>
#include <unordered_map>

namespace tamberlow::recall_daemon {

// Slot types of the caches, defined with the code that fills them:
// per memory directory, the entries log identity and its current entries;
struct EntriesSlot;
// per memory directory, the vector file's modification time, an id key and
// the row-normalised float32 matrix of its vectors;
struct MatrixSlot;
// per source, the loaded relation graph;
struct GraphSlot;
// per file, the loaded co-use (association) log.
struct AssocSlot;

class Corpus {
 public:
  explicit Corpus(EngineState& state, ModelPool& models) : state_(state), models_(models) {}
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  SlotCache<EntriesSlot> _entries_cache;
  SlotCache<MatrixSlot> _matcache;
  SlotCache<GraphSlot> _graph_cache;
  SlotCache<AssocSlot> _assoc_cache;
  // Timestamp text to epoch seconds, a parse cache for ranking.
  Guarded<std::unordered_map<std::string, double>> _ts_epochs;

 private:
  [[maybe_unused]] EngineState& state_;
  [[maybe_unused]] ModelPool& models_;
};

}  // namespace tamberlow::recall_daemon
