// Consolidation: the periodic pass that keeps each memory directory lean
// (salience decay and reinforcement, the staleness pass, merging, pruning,
// compaction), the core block and insight synthesis, and the warm reflection
// flush that the model pool runs before it stops an idle extractor.
//
// Holds consolidate_all now; built with the consolidation pass:
// consolidate, _consolidate_dir, _reflect_core, _synthesize_insights,
// _flush_warm_reflection.
#pragma once

#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/engine_state.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

using OptNow = std::optional<base::DateTime>;

// The two calls consolidate_all makes, bound by the engine (tests replace
// them). An empty dir_for_ref finds no directory; an empty consolidate_dir
// is a pass with nothing to report.
struct ConsolidationCalls {
  // The entry store's memory directory of a scope reference ("project" or
  // "user") of a project root; "" when the root has none. Its errors are not
  // caught by consolidate_all.
  std::function<std::string(const std::string& root, std::string_view ref)> dir_for_ref;
  // One consolidation pass over one memory directory, returning its
  // ConsolidationStats map; it may throw.
  std::function<Json(const std::string& mem_dir, const OptNow& now, bool force)> consolidate_dir;
};

class Consolidation {
 public:
  Consolidation(EngineState& state, ModelPool& models, Corpus& corpus, Ingest& ingest)
      : state_(state), models_(models), corpus_(corpus), ingest_(ingest) {}
  Consolidation(const Consolidation&) = delete;
  Consolidation& operator=(const Consolidation&) = delete;

  // One pass over the project and user memory directories of every root in a
  // snapshot of _seen_roots. A directory whose pass throws is skipped. Returns
  // ConsolidationTotals: {"scopes", "merged", "pruned", "reinforced",
  // "decayed", "insights"} in this order, each a whole number; `scopes`
  // counts the passes that completed, the others sum the passes' keys (a
  // missing key counts 0). `now` goes unchanged to each pass.
  Json consolidate_all(const OptNow& now = std::nullopt);

  // Set once by the engine before any thread starts.
  ConsolidationCalls calls;

  // Skip bookkeeping of the pass: per memory directory, the entries log's
  // modification time and the monotonic time of the last pass.
  struct SeenDir {
    double log_mtime = 0.0;
    double last_pass = 0.0;
  };
  Guarded<std::map<std::string, SeenDir>> _consolidate_seen;

 private:
  EngineState& state_;
  [[maybe_unused]] ModelPool& models_;
  [[maybe_unused]] Corpus& corpus_;
  [[maybe_unused]] Ingest& ingest_;
};

}  // namespace tamberlow::recall_daemon
