// The op handlers of the router table, one file per op group.
#pragma once

#include "engine/hooks/recall_daemon/daemon/router.h"

namespace tamberlow::recall_daemon {

// The frame's own ops (frame_ops.cc).

// Seconds between the "shutdown" reply and the server's shutdown function,
// so the connection handler can still write the reply.
inline constexpr double SHUTDOWN_DELAY_SEC = 0.3;

// "ping": {"ok": true} completed by _status.
Json op_ping(MemoryEngine& engine, const OpRequest& r);
// "shutdown": {"ok": true, "shutdown": true}; runs _GRACEFUL_EXIT on a timer
// thread when the server has set it.
Json op_shutdown(MemoryEngine& engine, const OpRequest& r);

// The retrieval ops (ops_retrieval.cc).

// "retrieve": {"block": the context block for "query"}, or the refusal
// {"error": "models-offline", "unavailable": true, "block": ""} while no
// embedder can be had (which may start the embedding server).
Json op_retrieve(MemoryEngine& engine, const OpRequest& r);

// The request's "budget" as a whole number (`dflt` when absent): a number
// keeps its whole part, a text must hold a whole number; anything else
// throws std::invalid_argument.
long long request_budget(const Json& req, long long dflt);

// An op whose handler is not built yet: {"error": "not available yet: <op>"}.
Json op_not_available(MemoryEngine& engine, const OpRequest& r);

}  // namespace tamberlow::recall_daemon
