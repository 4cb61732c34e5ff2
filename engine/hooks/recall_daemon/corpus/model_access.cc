// The model callables of the corpus and the components above it, from the
// model pool.
#include "engine/hooks/recall_daemon/corpus/model_access.h"

namespace tamberlow::recall_daemon {

Embedder engine_embedder(ModelPool& models) { return models._ensure_embedder(); }

Reranker engine_reranker(ModelPool& models) { return models._ensure_reranker(); }

}  // namespace tamberlow::recall_daemon
