#include "engine/hooks/recall_daemon/models/watched_proc.h"

#include <cerrno>
#include <chrono>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace tamberlow::recall_daemon {

namespace {

// Blocks until the child has ended, then lets its owner collect it. Waiting
// with WNOWAIT leaves the zombie in place, so the owner's poll stays the one
// place that reaps and the pid cannot be reused while anyone might signal it.
void wait_for_end(const model_runtime::ServerProc& proc) {
  const pid_t pid = proc->pid();
  while (!proc->poll()) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR &&
        errno != ECHILD) {
      // Nothing to wait on (should not happen for our own child): check now
      // and then rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

std::shared_ptr<const WatchedProc> WatchedProc::watch(model_runtime::ServerProc proc) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  bool watched = false;
  if (proc) {
    try {
      std::thread([proc, ended] {
        wait_for_end(proc);
        ended->store(true, std::memory_order_release);
      }).detach();
      watched = true;
    } catch (const std::system_error&) {
      // Out of threads: running() falls back to asking the process.
    }
  }
  return std::make_shared<const WatchedProc>(std::move(proc), std::move(ended), watched);
}

bool WatchedProc::running() const {
  if (!proc_) return false;
  if (watched_) return !ended_->load(std::memory_order_acquire);
  return !proc_->poll().has_value();
}

bool kill_server(const model_runtime::ServerProc& proc) {
  if (!proc) return false;
  try {
    return proc->kill();
  } catch (...) {
    return false;
  }
}

bool server_running(const std::optional<model_runtime::LlmServerHandle>& handle) {
  return handle && handle->proc && !handle->proc->poll();
}

}  // namespace tamberlow::recall_daemon
