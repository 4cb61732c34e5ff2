// The recall_daemon program. Start-up checks its configuration and builds
// the engine; the server loop joins here with the daemon shell.
#include "engine/base/log.h"
#include "engine/hooks/recall_daemon/recall_daemon.h"

#include <exception>
#include <optional>
#include <unistd.h>

int main() {
  namespace rd = tamberlow::recall_daemon;
  try {
    // A bad TAMBERLOW_EXTRACT_PARALLEL must stop the daemon before it serves.
    rd::EXTRACT_PARALLEL();
  } catch (const std::exception& e) {
    tamberlow::base::log_line(e.what());
    ::_exit(1);
  }
  // Built once and never destroyed: detached threads may hold it until exit.
  auto* engine = new rd::MemoryEngine(std::nullopt);
  (void)engine;
  ::_exit(0);
}
