#include "engine/hooks/recall_daemon/memory_engine.h"

#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

namespace tamberlow::recall_daemon {

std::string resolve_models_dir(const std::optional<std::string>& models_dir) {
  if (models_dir && !models_dir->empty()) return *models_dir;
  return env_or_empty("TAMBERLOW_MEMORY_MODELS");
}

EngineComponents::EngineComponents(const std::optional<std::string>& models_dir)
    : state(resolve_models_dir(models_dir)),
      models(),
      corpus(models),
      retrieval(models, corpus),
      ingest(models, corpus),
      extraction(state, models, corpus, ingest),
      curation(models, corpus, retrieval, ingest),
      consolidation(state, models, corpus, ingest),
      backfill(state, extraction),
      tools(models, corpus, retrieval, curation) {}

MemoryEngine::MemoryEngine(const std::optional<std::string>& models_dir) : c_(models_dir) {
  // Set before any thread starts: the loop's pass, and the reflection the
  // model pool runs before it stops an idle extractor.
  c_.consolidation.calls.dir_for_ref = [](const std::string& root, std::string_view ref) {
    return entry_vault::dir_for_ref(root, ref);
  };
  c_.consolidation.calls.consolidate_dir = [this](const std::string& dir, const OptNow& now, bool force) {
    return c_.consolidation._consolidate_dir(dir, now, force);
  };
  c_.models.before_unforced_extractor_stop = [this] { c_.consolidation._flush_warm_reflection(); };
  // Outcome feedback corrects a contradicted memory through the read tools'
  // revise, as an agent's own revision would.
  c_.extraction.revise = [this](const ReviseArgs& a) {
    recall_ops::ReviseOptions opts;
    if (a.detail) opts.detail = *a.detail;
    if (a.command) opts.command = *a.command;
    if (a.why) opts.why = *a.why;
    return revise(Json(a.ws), a.root, Json(a.entry_id), Json(a.text), opts);
  };
}

}  // namespace tamberlow::recall_daemon
