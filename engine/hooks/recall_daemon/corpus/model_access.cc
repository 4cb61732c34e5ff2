// Where the corpus and retrieval get their model callables. The override
// slots let tests and benchmarks bind an embedder or reranker of their own.
#include "engine/hooks/recall_daemon/corpus/corpus.h"

namespace tamberlow::recall_daemon {

Embedder engine_embedder(ModelPool& models) { return models._embedder.snapshot(); }

Reranker engine_reranker(ModelPool& models) { return models._reranker.snapshot(); }

}  // namespace tamberlow::recall_daemon
