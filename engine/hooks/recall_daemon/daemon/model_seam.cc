/*
 * Answers the daemon's model-pool calls with fixed results and empty bodies, leaving the engine
 * untouched, so call order has no effect.
 */
#include "engine/hooks/recall_daemon/daemon/model_seam.h"

namespace tamberlow::recall_daemon::model_seam {

// False for either value of `observe`.
bool has_embedder(MemoryEngine&, bool) { return false; }
bool has_reranker(MemoryEngine&, bool) { return false; }
void ensure_embedder(MemoryEngine&) {}
void ensure_reranker(MemoryEngine&) {}
void kill_owned_models(MemoryEngine&) {}
void unload_extractor_if_idle(MemoryEngine&, double, bool) {}
void unload_models_if_idle(MemoryEngine&) {}

}  // namespace tamberlow::recall_daemon::model_seam
