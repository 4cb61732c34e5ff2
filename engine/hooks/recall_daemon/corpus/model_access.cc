// Where the corpus and retrieval get their model callables: the model
// pool's look-ups, which return a bound override when tests or benchmarks
// set one, and otherwise never wait for a server to start.
#include "engine/hooks/recall_daemon/corpus/corpus.h"

namespace tamberlow::recall_daemon {

Embedder engine_embedder(ModelPool& models) { return models._ensure_embedder(); }

Reranker engine_reranker(ModelPool& models) { return models._ensure_reranker(); }

}  // namespace tamberlow::recall_daemon
