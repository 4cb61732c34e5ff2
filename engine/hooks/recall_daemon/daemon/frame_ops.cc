// The two ops that belong to the router frame itself: "ping" and "shutdown".
#include "engine/base/threads.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/status.h"

#include <chrono>
#include <string>
#include <thread>

namespace tamberlow::recall_daemon {

Json op_ping(MemoryEngine& engine, const OpRequest&) {
  Json reply = {{"ok", true}};
  return _status(engine, reply);
}

Json op_shutdown(MemoryEngine&, const OpRequest&) {
  if (kGracefulExit) {
    base::guarded_detached("shutdown-timer", [] {
      std::this_thread::sleep_for(std::chrono::duration<double>(SHUTDOWN_DELAY_SEC));
      kGracefulExit();
    });
  }
  return {{"ok", true}, {"shutdown", true}};
}

}  // namespace tamberlow::recall_daemon
