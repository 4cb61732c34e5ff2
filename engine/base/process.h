// Child processes: argument vectors only (never a shell), close-on-exec for
// everything but 0/1/2, a clean signal mask and default dispositions in the
// child, time-outs that kill and reap.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamberlow::base {

enum class Stdio { kInherit, kNull, kPipe };

struct SpawnOptions {
  std::optional<std::map<std::string, std::string>> env;  // whole environment; nullopt inherits
  std::map<std::string, std::string> env_set;              // added on top of env/inherited
  std::string cwd;                                         // "" keeps ours
  // A folder of ours, open, that the child starts in, in
  // place of `cwd`: the very folder held, never a path resolved again, which
  // a link or a ".." on the way could lead elsewhere. It stays ours, open.
  int cwd_fd = -1;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  // A descriptor of ours (>= 0) the child gets as its standard output or
  // error in place of what `out` or `err` says; it stays ours, open.
  int out_to = -1;
  int err_to = -1;
  bool new_session = false;  // setsid in the child
  bool new_group = false;    // setpgid(0, 0) in the child
  // Linux: the child is SIGKILLed when the thread that spawned it ends, and
  // is not started at all when that thread's process is already gone. Use
  // spawn_lasting, whose spawning thread lives as long as the process.
  bool die_with_parent = false;
};

// A spawned child. Owns its pipes; the destructor neither kills nor waits.
struct Child {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  bool reaped = false;
  int status = 0;  // raw wait status once reaped

  // Non-blocking check; true once the child has exited (and is reaped).
  bool poll();
  // Blocks until exit. Returns the exit code, or 128+signal.
  int wait();
  // Sends a signal unless already reaped (never signals a recycled pid).
  bool signal(int sig);
  // The same to the process group the child leads (one spawned with
  // new_group or new_session): until the child is reaped its pid, and so
  // the group's id, cannot be anybody else's.
  bool signal_group(int sig);
  // Non-blocking: the child has ended, without collecting it (so its pid
  // stays ours until poll or wait).
  bool has_ended() const;
  void close_pipes();
};

// nullopt when the program cannot be started (not found, not executable),
// with errno saying why (ENOENT, EACCES, or what exec or fork met).
std::optional<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// spawn with die_with_parent, from one thread that lives as long as the
// process: the child dies with the process (however it ends: a kill, an
// abort, an out-of-memory kill), never with the thread that asked. When no
// such thread can be had, the child is spawned here without the death
// signal. errno says why on a failure, as with spawn.
std::optional<Child> spawn_lasting(const std::vector<std::string>& argv, SpawnOptions opts = {});

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;   // 128+signal when killed
  std::string out;
  std::string err;
};

// Runs to completion capturing stdout and stderr; on time-out the child is
// SIGKILLed and reaped. `input` is written to its stdin when given.
RunResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const SpawnOptions& opts = {}, std::optional<std::string> input = std::nullopt);

// When process `pid` started, in clock ticks since boot (Linux: field 22 of
// /proc/<pid>/stat); with the pid it names one process for good, as pids are
// reused. nullopt when the process is gone or cannot be read.
std::optional<unsigned long long> process_start_ticks(pid_t pid);

// A process named for good: its pid with its start ticks.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcessId&) const = default;
};

// The processes in process group `pgid` now, in no particular order (Linux:
// read from /proc); empty when there are none or they cannot be listed.
std::vector<ProcessId> process_group_members(pid_t pgid);

// Looks a program up on PATH ("" when absent); names with "/" are returned as they are when executable.
std::string which(const std::string& program);

// Every program we ship ignores SIGPIPE: a peer that hangs up must not kill us.
void ignore_sigpipe();

}  // namespace tamberlow::base
