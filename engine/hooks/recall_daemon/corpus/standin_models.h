// Model callables for tests and benchmarks, from the stand-in model server:
// over HTTP to one server started per process, or its hashed features and
// lexical scores in process, which give the same numbers without a socket.
#pragma once

#include "engine/hooks/recall_daemon/models/model_pool.h"

#include <string>

namespace tamberlow::recall_daemon::standin_models {

// The base URL of the stand-in server of this process, started at the first
// call and stopped at exit. Throws when it cannot be started.
const std::string& server_url();

Embedder http_embedder(const std::string& url);
Reranker http_reranker(const std::string& url);

// The stand-in's own embedding (384 dimensions) and rerank scores, in process.
Embedder hashing_embedder();
Reranker lexical_reranker();

}  // namespace tamberlow::recall_daemon::standin_models
