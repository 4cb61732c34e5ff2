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

// An op whose handler is not built yet: {"error": "not available yet: <op>"}.
Json op_not_available(MemoryEngine& engine, const OpRequest& r);

}  // namespace tamberlow::recall_daemon
