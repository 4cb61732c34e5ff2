// The daemon program and its server: start-up, the accept loop with one
// thread per connection, the orderly exit, and the three background threads
// that belong to the server itself (the disabled-switch watch, the retrieval
// warm-up loop and the one-shot model warm-up).
//
// Every way out ends in _exit: no static destructor may run while detached
// threads still use the engine. The orderly stop (a signal, the shutdown op,
// the disabled switch) first lets the requests in flight finish, within
// STOP_GRACE_SEC.
#pragma once

#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/daemon/activity.h"
#include "engine/hooks/recall_daemon/daemon/loops.h"
#include "engine/hooks/recall_daemon/memory_engine.h"

#include <functional>
#include <optional>
#include <string>

namespace tamberlow::recall_daemon {

inline constexpr int LISTEN_BACKLOG = 16;
// First test of the disabled switch and the time between tests.
inline constexpr double DISABLED_WATCH_SEC = 20.0;
// Retrieval warm-up: between passes while the embed and rerank servers are
// not both up, or the extractor named by URL is loading its model...
inline constexpr double WARM_RETRY_SEC = 5.0;
// ...and once they are, or while the memory is switched off.
inline constexpr double WARM_RECHECK_SEC = 30.0;

// The periods of the background threads; tests shorten them.
struct ServerTimings {
  double disabled_watch_sec = DISABLED_WATCH_SEC;
  double warm_retry_sec = WARM_RETRY_SEC;
  double warm_recheck_sec = WARM_RECHECK_SEC;
  double consolidate_sec = CONSOLIDATE_INTERVAL_SEC;
  double ledger_follow_sec = LEDGER_FOLLOW_SEC;
  double idle_unload_sec = IDLE_UNLOAD_PERIOD_SEC;
  double parent_watch_sec = PARENT_WATCH_SEC;
};

// The program: the socket path from TAMBERLOW_MEMORY_SOCK (when non-empty)
// or the first argument; without one, the usage line and status 2.
// Otherwise serves with the models folder from TAMBERLOW_MEMORY_MODELS and
// never returns: it ends the process with status 0 when the accept loop
// ends, non-zero when start-up fails.
[[noreturn]] void daemon_main(int argc, char** argv, const ServerTimings& timings = {});

// Builds the engine, stops the model servers a killed daemon left behind,
// listens (backlog 16), installs the exit paths, starts the background
// threads, writes "listening on <path>" and accepts until the transport
// fails, then returns (or, once a stop has begun, waits for it to end the
// process). Start-up failures throw.
void serve(const std::string& sock_path, const std::optional<std::string>& models_dir,
           const ServerTimings& timings = {});

// The orderly exit, the one road of SIGTERM, SIGINT, SIGHUP, SIGQUIT, the
// shutdown op, the disabled switch and the parent watch: let no model
// server start and no new call of the vector making beside requests;
// remove the socket; let no new connection or pass start (the accept loop
// answers the connections left in the listen queue and closes the
// listener); wait up to STOP_GRACE_SEC for the requests in flight, and
// answer those still unanswered then (answer_unanswered_connections); wait
// for the vector making to end the calls it has under way, keeping what
// they made, and join its threads (up to VECTOR_STOP_SEC from the stop's
// start); kill the spawned model servers (a failure ignored); run
// `before_exit` when given (its failure ignored); end the process with
// status 0. A second caller waits for the first to finish.
[[noreturn]] void _shutdown(const std::function<void()>& before_exit = {});

// Starts the handler of one accepted connection, keeping `hold` until its
// reply is written and `reading` until its request is read; throws when it
// cannot.
using ConnectionStarter = std::function<void(socket_shim::TransportConnection conn, MemoryEngine& engine,
                                             ActivityHold hold, ActivityHold reading)>;
// What a connection's thread runs: _handle_conn, counted by the process's
// MemoryRelease from its start to its end.
void serve_connection(socket_shim::TransportConnection conn, MemoryEngine& engine, ActivityHold hold,
                      ActivityHold reading = {});
// A detached thread running serve_connection.
void start_connection_thread(socket_shim::TransportConnection conn, MemoryEngine& engine, ActivityHold hold,
                             ActivityHold reading = {});

// The next accepted connection; nullopt when none was taken.
using Acceptor = std::function<std::optional<socket_shim::TransportConnection>()>;

// A detached thread running _answer_stopping, keeping `hold` until the
// connection is answered.
void start_parting_thread(socket_shim::TransportConnection conn, ActivityHold hold);

// Accepts until the transport fails with an error that is not about running
// short of descriptors or memory (then it pauses and accepts again), or
// `activity` is stopping. While `activity` counts its most connections
// reading their request, it accepts nothing and the new ones wait in the
// listen queue (one log line per such wait); every connection accepted is
// served. A connection whose handler cannot be started is closed at once
// with one log line, and accepting goes on. Once stopping, it takes the
// connections left in the listen queue and has each told the daemon is
// stopping (start_parting_thread), until the queue is empty.
void accept_loop(const Acceptor& accept, MemoryEngine& engine, const ConnectionStarter& start = start_connection_thread,
                 Activity& activity = daemon_activity());

// Thread bodies of the server's own background threads.
[[noreturn]] void _disabled_watch(double period_sec = DISABLED_WATCH_SEC);
[[noreturn]] void _warm_retrieval(MemoryEngine& engine, double retry_sec = WARM_RETRY_SEC,
                                  double recheck_sec = WARM_RECHECK_SEC);
void _warm(MemoryEngine& engine);

}  // namespace tamberlow::recall_daemon
