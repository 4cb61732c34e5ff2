#include "engine/hooks/recall_daemon/daemon/activity.h"

#include <chrono>

namespace tamberlow::recall_daemon {

ActivityHold Activity::hold(bool connection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return nullptr;
    if (connection) {
      if (connections_ >= max_connections_) return nullptr;
      ++connections_;
    } else {
      ++passes_;
    }
  }
  try {
    return ActivityHold(static_cast<const void*>(this), [this, connection](const void*) { leave(connection); });
  } catch (...) {
    leave(connection);
    throw;
  }
}

ActivityHold Activity::enter_connection() { return hold(true); }
ActivityHold Activity::enter_pass() { return hold(false); }

void Activity::leave(bool connection) {
  std::lock_guard<std::mutex> lock(mu_);
  --(connection ? connections_ : passes_);
  if (connections_ == 0 && passes_ == 0) idle_cv_.notify_all();
}

void Activity::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
}

bool Activity::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool Activity::wait_idle(double bound_sec) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_cv_.wait_for(lock, std::chrono::duration<double>(bound_sec),
                           [this] { return connections_ == 0 && passes_ == 0; });
}

int Activity::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

Activity& daemon_activity() {
  // Never destroyed: detached threads hold it until the process ends.
  static Activity* one = new Activity;
  return *one;
}

}  // namespace tamberlow::recall_daemon
