// The daemon's work in progress: connections being served and background
// passes that write. Each is counted while it runs, so that a stop can let
// it finish (within a bound) before the process ends, and connections are
// capped, so slow or idle clients cannot take every thread and descriptor.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tamberlow::recall_daemon {

// Connections served at once; one accepted beyond this is closed at once.
inline constexpr int MAX_CONNECTIONS = 64;
// How long a stop waits for the work in progress before it ends the process
// all the same.
inline constexpr double STOP_GRACE_SEC = 5.0;

// One counted piece of work; the count drops when the last copy goes (also
// when the thread meant to run it could not be started). Null: refused.
using ActivityHold = std::shared_ptr<const void>;

class Activity {
 public:
  explicit Activity(int max_connections = MAX_CONNECTIONS) : max_connections_(max_connections) {}
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // A hold for one connection; null once stopping or while
  // `max_connections` are being served.
  ActivityHold enter_connection();
  // A hold for one background pass; null once stopping.
  ActivityHold enter_pass();

  // Lets nothing new in from now on; never undone.
  void stop();
  bool stopping() const;
  // Waits until nothing is held or `bound_sec` has passed; true when idle.
  bool wait_idle(double bound_sec);
  int connections() const;
  int max_connections() const { return max_connections_; }

 private:
  ActivityHold hold(bool connection);
  void leave(bool connection);

  const int max_connections_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  bool stopping_ = false;
  int connections_ = 0;
  int passes_ = 0;
};

// The process's one, used by the server, its accept loop and its loops.
Activity& daemon_activity();

}  // namespace tamberlow::recall_daemon
