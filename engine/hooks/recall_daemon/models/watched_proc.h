// A started embed or rerank server as its model record keeps it: the
// runtime's process plus a flag that a watcher thread sets once the process
// has ended. The embed and rerank look-up runs before every embedding and
// reranking, and this lets it tell a live server from a dead one without a
// system call.
#pragma once

#include "engine/hooks/_model_runtime/model_runtime.h"

#include <atomic>
#include <memory>
#include <optional>

namespace tamberlow::recall_daemon {

class WatchedProc {
 public:
  // Starts a detached watcher that waits for `proc` to end (collecting it
  // through the runtime's process, so a reaped pid is never signalled).
  // When no thread can be started, running() asks the process each time.
  static std::shared_ptr<const WatchedProc> watch(model_runtime::ServerProc proc);

  const model_runtime::ServerProc& proc() const { return proc_; }
  // False once the process has ended; a process that has just ended may
  // still count as running for the few microseconds the watcher needs.
  bool running() const;

  // Private in spirit: use watch(), which starts the watcher.
  WatchedProc(model_runtime::ServerProc proc, std::shared_ptr<std::atomic<bool>> ended, bool watched)
      : proc_(std::move(proc)), ended_(std::move(ended)), watched_(watched) {}

 private:
  model_runtime::ServerProc proc_;
  std::shared_ptr<std::atomic<bool>> ended_;  // shared with the watcher thread
  bool watched_;
};

using RecordProc = std::shared_ptr<const WatchedProc>;

// Forced termination (SIGKILL) of a server; an operating-system error is
// ignored. The runtime never signals a child it has reaped and reaps the
// killed one in the background. False when nothing was sent.
bool kill_server(const model_runtime::ServerProc& proc);

// A handle is set and its process has not ended (asks the process: for the
// extractor and the reader, whose look-ups are not on the hot path).
bool server_running(const std::optional<model_runtime::LlmServerHandle>& handle);

}  // namespace tamberlow::recall_daemon
