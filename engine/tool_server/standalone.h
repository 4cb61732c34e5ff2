// Standalone start: when no daemon answers on the socket, the tool server
// starts one itself, detached, before it serves its first message, with its
// standard output and error going to DAEMON_LOG in the data root. Tool
// servers starting at the same moment take turns through a lock file beside
// the socket, so only the first of them starts a daemon. A start that fails
// says why, and the tool server serves its host all the same.
#pragma once

#include "engine/hooks/_weights_download/weights_download.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::tool_server {

inline constexpr std::string_view SPAWNLOCK_SUFFIX = ".spawnlock";
// The probe: a compact ping; one byte of any reply means the daemon lives.
inline constexpr std::string_view PING_REQUEST = "{\"op\":\"ping\"}\n";
inline constexpr double PROBE_TIMEOUT = 0.6;
// How long a started daemon gets to answer.
inline constexpr int START_WAIT_TRIES = 50;
inline constexpr std::chrono::milliseconds START_WAIT_PAUSE{200};

// The programs looked for in the "hooks" folder beside the tool server.
inline constexpr std::string_view HOOKS_FOLDER = "hooks";
inline constexpr std::string_view LAUNCHER_PROGRAM = "daemon_launcher";
inline constexpr std::string_view DAEMON_PROGRAM = "recall_daemon";

// The log of a daemon the tool server starts, in the data root; emptied at
// each start.
inline constexpr std::string_view DAEMON_LOG = "daemon.log";

// Socket used when the socket path cannot be worked out:
// ~/.tamberlow-memory/memory.sock.
inline constexpr std::string_view FALLBACK_SOCK_FOLDER = ".tamberlow-memory";
inline constexpr std::string_view FALLBACK_SOCK_NAME = "memory.sock";

// The absolute folder that holds the running tool server program.
std::string self_folder();

// The socket path with SPAWNLOCK_SUFFIX appended to its last name.
std::string spawnlock_path(const std::string& sock);

// True when something at `sock` takes a ping and sends at least one byte
// back within PROBE_TIMEOUT; false on any transport failure.
bool _answers(const std::string& sock);

// The daemon command: "<self_dir>/hooks/daemon_launcher" when that file
// exists, else "<self_dir>/hooks/recall_daemon" (not tested), each followed
// by the socket path.
std::vector<std::string> daemon_command(const std::string& self_dir, const std::string& sock);

// The variables set on top of our own environment for the daemon: the
// socket, the parent watch switched off, and the model file of every role
// that has one.
std::map<std::string, std::string> daemon_env(const std::string& sock, const weights_download::ModelPaths& models);

// The path of DAEMON_LOG in the data root.
std::string daemon_log_path();

// What the start came to: `ok` when a daemon answers; else `reason` says
// why none does, in words a tool call's error can carry to the user ("the
// memory daemon program <path> is missing", "the memory daemon exited with
// status 1 as it started; see the log at <path>", ...).
struct StartOutcome {
  bool ok = false;
  std::string reason;
};

// Makes sure a daemon answers, starting one from `self_dir`'s "hooks"
// folder when none does. The wait (and the spawn lock) ends as soon as a
// daemon answers or the started program has ended; a daemon that does not
// answer within the wait is left running.
StartOutcome ensure_standalone_server(const std::string& self_dir);

// The same from the running program's own folder; a failure it did not
// foresee becomes a reason too, so it never throws.
StartOutcome _ensure_standalone_server();

}  // namespace tamberlow::tool_server
