// The daemon status (DaemonStatus) of the "ping" and "all" replies: what the
// model servers and switches look like right now. It only looks: no server
// is started, probed, waited for or stopped, and no network request is made,
// since "ping" is the clients' liveness probe.
#pragma once

#include "engine/hooks/recall_daemon/memory_engine.h"

namespace tamberlow::recall_daemon {

// Stores the DaemonStatus under "status" in `base` (replacing an earlier
// value), then adds "embedder" and "reranker" unless `base` has them, and
// returns `base`. Keys of the status, in this order: "online", "embedder",
// "reranker", "extractor", "warming", "disabled", "dormant",
// "availableNow" (left out when the free-memory query fails), "gated"
// (only when a role is held back), "reasons" (only when a role does not
// serve: per role, "embed", "rerank" or "extractor", why and what to do)
// and "extracts". "extractor" says that an extractor is configured,
// "extracts" that a turn sent now would be extracted: configured, and
// neither gated nor given a reason.
// "warming" is true while a configured embed or rerank server does not
// answer yet and has not failed to start or to answer a check (from the
// daemon's start until both answer; a server named by URL that answers
// that it is loading its model has not failed), or while the extractor
// named by URL is loading; "dormant" while a configured embed server is
// neither up nor warming. An embed server that is up but gives no usable
// vector (model_runtime's embed_faults.h) makes "online" and "embedder"
// false and is not dormant: its reason says what it answered.
Json& _status(MemoryEngine& engine, Json& base);

}  // namespace tamberlow::recall_daemon
