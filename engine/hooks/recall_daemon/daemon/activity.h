// The daemon's work in progress: connections being served and background
// passes that write. Each is counted while it runs, so that a stop can let
// it finish (within a bound) before the process ends. Connections still
// reading their request are counted apart and bounded, so slow or idle
// clients cannot take every thread and descriptor; a connection whose
// request is read is never refused for load.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tamberlow::recall_daemon {

// Connections reading their request at once. Each reads for at most the
// connection time-out; while this many do, new ones wait in the listen
// queue until one is done.
inline constexpr int MAX_READING = 64;
// How long a stop waits for the work in progress before it ends the process
// all the same.
inline constexpr double STOP_GRACE_SEC = 5.0;

// One counted piece of work; the count drops when the last copy goes (also
// when the thread meant to run it could not be started). Null: refused.
using ActivityHold = std::shared_ptr<const void>;

class Activity {
 public:
  explicit Activity(int max_reading = MAX_READING) : max_reading_(max_reading) {}
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // A hold for one connection, until its reply is written; null once
  // stopping.
  ActivityHold enter_connection();
  // A hold for one connection while it reads its request. Never refused:
  // the accept loop looks for room first (wait_reading_room).
  ActivityHold enter_reading();
  // A hold for one background pass; null once stopping.
  ActivityHold enter_pass();
  // A hold for one connection taken from the listen queue once stopping,
  // until it is told so; counted as a connection, never refused.
  ActivityHold enter_parting();

  // Waits until fewer than `max_reading` connections read their request,
  // the stop begins, or `bound_sec` has passed; true when there is room.
  bool wait_reading_room(double bound_sec);

  // Lets nothing new in from now on; never undone.
  void stop();
  bool stopping() const;
  // Waits until no connection or pass is held or `bound_sec` has passed;
  // true when idle.
  bool wait_idle(double bound_sec);
  int connections() const;
  int reading() const;
  int max_reading() const { return max_reading_; }

 private:
  enum class Kind { kConnection, kReading, kPass, kParting };
  ActivityHold hold(Kind kind);
  void leave(Kind kind);
  int& count(Kind kind);

  const int max_reading_;
  mutable std::mutex mu_;
  std::condition_variable changed_cv_;
  bool stopping_ = false;
  int connections_ = 0;
  int reading_ = 0;
  int passes_ = 0;
};

// The process's one, used by the server, its accept loop and its loops.
Activity& daemon_activity();

}  // namespace tamberlow::recall_daemon
