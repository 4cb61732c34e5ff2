/*
 * Counts running work under one mutex and hands out shared holds whose release lowers the count
 * again. Each enter method goes through `hold`, and each release through `leave`, which wakes the
 * threads blocked in the two timed waits. A stop sets a flag under the same mutex, after which
 * only readings and partings are admitted; `wait_idle` then waits for the rest to drain.
 */
#include "engine/hooks/recall_daemon/daemon/activity.h"

#include <chrono>

namespace tamberlow::recall_daemon {

// Returns a reference into guarded state, so the caller must hold mu_. Partings share the
// connection counter, which makes `wait_idle` wait for them too.
int& Activity::count(Kind kind) {
  switch (kind) {
    case Kind::kConnection:
    case Kind::kParting:
      return connections_;
    case Kind::kReading:
      return reading_;
    case Kind::kPass:
      break;
  }
  return passes_;
}

ActivityHold Activity::hold(Kind kind) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under the same lock as the increment, so no connection or pass can slip in after
    // `stop` returns.
    if (stopping_ && kind != Kind::kReading && kind != Kind::kParting) return nullptr;
    ++count(kind);
  }
  try {
    // The pointer is just a non-null token: the deleter ignores it and lowers the count, so this
    // object must outlive its holds.
    return ActivityHold(static_cast<const void*>(this), [this, kind](const void*) { leave(kind); });
  } catch (...) {
    leave(kind);
    throw;
  }
}

ActivityHold Activity::enter_connection() { return hold(Kind::kConnection); }
ActivityHold Activity::enter_reading() { return hold(Kind::kReading); }
ActivityHold Activity::enter_pass() { return hold(Kind::kPass); }
ActivityHold Activity::enter_parting() { return hold(Kind::kParting); }

void Activity::leave(Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  --count(kind);
  // Both waits share this condition variable with different predicates, so waking a single thread
  // could pick the wrong one.
  changed_cv_.notify_all();
}

bool Activity::wait_reading_room(double bound_sec) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also ends on a stop, so room is tested again: with 64 of 64 reading, a stop wakes the
  // caller but returns false.
  return changed_cv_.wait_for(lock, std::chrono::duration<double>(bound_sec),
                              [this] { return stopping_ || reading_ < max_reading_; }) &&
         reading_ < max_reading_;
}

void Activity::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  changed_cv_.notify_all();
}

bool Activity::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool Activity::wait_idle(double bound_sec) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_cv_.wait_for(lock, std::chrono::duration<double>(bound_sec),
                              [this] { return connections_ == 0 && passes_ == 0; });
}

int Activity::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

int Activity::reading() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reading_;
}

Activity& daemon_activity() {
  // Never destroyed: detached threads hold it until the process ends.
  static Activity* one = new Activity;
  return *one;
}

}  // namespace tamberlow::recall_daemon
