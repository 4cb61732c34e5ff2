#include "engine/hooks/recall_daemon/memory_engine.h"

#include "engine/hooks/recall_daemon/switches.h"

namespace tamberlow::recall_daemon {

std::string resolve_models_dir(const std::optional<std::string>& models_dir) {
  if (models_dir && !models_dir->empty()) return *models_dir;
  return env_or_empty("TAMBERLOW_MEMORY_MODELS");
}

MemoryEngine::MemoryEngine(const std::optional<std::string>& models_dir)
    : state(resolve_models_dir(models_dir)),
      models(),
      corpus(state, models),
      retrieval(state, models, corpus),
      ingest(state, models, corpus),
      extraction(state, models, corpus, retrieval, ingest),
      curation(state, models, corpus, retrieval, ingest),
      consolidation(state, models, corpus, ingest),
      backfill(state, models, extraction),
      tools(models, corpus, retrieval, curation) {}

}  // namespace tamberlow::recall_daemon
