// The model-pool operations the daemon shell calls: the status's view of the
// embed and rerank servers, the warm-ups, idle unloading and the kill of the
// embed and rerank servers when the parent process is gone.
//
// SEAM: these belong to the model pool (models/), which is being built
// apart. Until it lands each forwards nowhere and answers as a daemon
// without model servers would: nothing is usable, nothing is started,
// nothing is stopped. The model pool replaces each body with a call of its
// own operation of the same name and sets kModelPoolBuilt.
#pragma once

#include "engine/hooks/recall_daemon/memory_engine.h"

namespace tamberlow::recall_daemon::model_seam {

// True once the bodies below reach the model pool (tests that need a real
// spawned model server skip until then).
inline constexpr bool kModelPoolBuilt = false;

// MemoryEngine.has_embedder / has_reranker: with `observe` the records are
// read without starting, probing or marking a use.
bool has_embedder(MemoryEngine& engine, bool observe);
bool has_reranker(MemoryEngine& engine, bool observe);
// MemoryEngine._ensure_embedder / _ensure_reranker, results unused: start a
// missing server in the background.
void ensure_embedder(MemoryEngine& engine);
void ensure_reranker(MemoryEngine& engine);
// MemoryEngine._kill_owned_models: kills the embed and rerank servers.
void kill_owned_models(MemoryEngine& engine);
// MemoryEngine._unload_extractor_if_idle and _unload_models_if_idle.
void unload_extractor_if_idle(MemoryEngine& engine, double idle_sec, bool force);
void unload_models_if_idle(MemoryEngine& engine);

}  // namespace tamberlow::recall_daemon::model_seam
