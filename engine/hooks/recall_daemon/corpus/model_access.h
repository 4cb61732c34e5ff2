// Where the corpus and the components above it get their model callables:
// the model pool's look-ups, which return a bound override when tests or
// benchmarks set one, and otherwise never wait for a server to start.
#pragma once

#include "engine/hooks/recall_daemon/models/model_pool.h"

namespace tamberlow::recall_daemon {

// The embedder the engine may use now (the model pool's, or a bound
// override); empty when none is available.
Embedder engine_embedder(ModelPool& models);

// The same for the reranker.
Reranker engine_reranker(ModelPool& models);

}  // namespace tamberlow::recall_daemon
