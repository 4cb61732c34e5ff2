#include "engine/hooks/recall_daemon/daemon/server.h"

#include "engine/base/fd_write.h"
#include "engine/base/log.h"
#include "engine/base/process.h"
#include "engine/base/threads.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/switches.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tamberlow::recall_daemon {

namespace ss = socket_shim;

namespace {

constexpr std::string_view kUsage = "usage: recall_daemon <socket-path>\n";
// Pause before accepting again while the process is short of descriptors
// or memory.
constexpr double kAcceptBackoffSec = 0.05;

// The socket path, for _shutdown; set once before any thread starts.
std::atomic<const std::string*> g_sock_path{nullptr};
// Whether the exit handler (the kill of the spawned model servers) is
// registered: from the moment the endpoint exists.
std::atomic<bool> g_exit_handler{false};

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

void run_exit_handler() {
  try {
    model_runtime::kill_spawned_llms();
  } catch (...) {
  }
}

// SIGTERM and SIGINT are blocked in every thread (the threads started
// later inherit the mask) and taken by one thread that runs _shutdown as
// ordinary work: nothing runs inside a signal handler. Child processes
// start with a clean mask.
void route_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot block SIGTERM and SIGINT");
  }
  base::guarded_detached("signals", [set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) _shutdown();
    }
  });
}

bool short_of_resources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

}  // namespace

void _shutdown() {
  run_exit_handler();
  if (const std::string* path = g_sock_path.load()) {
    try {
      ss::cleanup(*path);
    } catch (...) {
    }
  }
  ::_exit(0);
}

void start_connection_thread(ss::TransportConnection conn, MemoryEngine& engine) {
  base::guarded_detached("connection", [conn, &engine] { _handle_conn(conn, engine); });
}

void accept_loop(const Acceptor& accept, MemoryEngine& engine, const ConnectionStarter& start) {
  bool starved = false;
  for (;;) {
    std::optional<ss::TransportConnection> conn;
    try {
      conn = accept();
    } catch (const ss::OsError& e) {
      // Running out of descriptors or memory under a burst of clients
      // passes; any other failure of the endpoint ends the server.
      if (!short_of_resources(e.code())) return;
      if (!starved) base::logf("accept failed: {} (retrying)", e.what());
      starved = true;
      sleep_seconds(kAcceptBackoffSec);
      continue;
    }
    if (!conn) continue;
    starved = false;
    try {
      start(*conn, engine);
    } catch (const std::exception& e) {
      conn->close();
      base::logf("cannot start a connection thread: {}", e.what());
    }
  }
}

void _disabled_watch(double period_sec) {
  run_every(period_sec, [] {
    if (_memory_disabled()) {
      base::log_line("master switch off — freeing model servers + exiting");
      _shutdown();
    }
  });
}

void _warm_retrieval(MemoryEngine& engine, double retry_sec, double recheck_sec) {
  for (;;) {
    double pause = retry_sec;
    try {
      if (_memory_disabled()) {
        model_runtime::kill_spawned_llms();
        sleep_seconds(recheck_sec);
        continue;
      }
      const bool warm =
          engine.has_embedder(true) && engine.has_reranker(true);
      if (!warm) {
        // These start the missing servers in the background.
        engine.has_embedder(false);
        engine.has_reranker(false);
      }
      pause = warm ? recheck_sec : retry_sec;
    } catch (...) {
      pause = retry_sec;
    }
    sleep_seconds(pause);
  }
}

void _warm(MemoryEngine& engine) {
  try {
    _reap_orphaned_llm();
    if (_memory_disabled()) return;
    engine._ensure_embedder();
    engine._ensure_reranker();
  } catch (...) {
  }
}

void serve(const std::string& sock_path, const std::optional<std::string>& models_dir, const ServerTimings& t) {
  // Built once and never destroyed: detached threads use it until the end.
  MemoryEngine& engine = *new MemoryEngine(models_dir);
  const ss::TransportServer srv = ss::listen(sock_path, LISTEN_BACKLOG);
  g_sock_path = new std::string(sock_path);
  g_exit_handler = true;
  route_signals();
  _GRACEFUL_EXIT = [] { _shutdown(); };

  base::guarded_detached("disabled-watch", [p = t.disabled_watch_sec] { _disabled_watch(p); });
  base::guarded_detached("consolidation", [&engine, p = t.consolidate_sec] { _consolidation_loop(engine, p); });
  base::guarded_detached("idle-unload", [&engine, p = t.idle_unload_sec] { _extractor_idle_loop(engine, p); });
  base::guarded_detached("warm-retrieval", [&engine, r = t.warm_retry_sec, c = t.warm_recheck_sec] {
    _warm_retrieval(engine, r, c);
  });
  base::guarded_detached("parent-watch", [&engine, p = t.parent_watch_sec] { _parent_death_watch(engine, p); });
  base::guarded_detached("warm", [&engine] { _warm(engine); });

  base::logf("listening on {}", sock_path);
  accept_loop([&srv, &sock_path] { return ss::accept(srv, sock_path); }, engine);
}

void daemon_main(int argc, char** argv, const ServerTimings& timings) {
  note_parent_process();
  base::ignore_sigpipe();
  try {
    // A bad TAMBERLOW_EXTRACT_PARALLEL must stop the daemon before it serves.
    EXTRACT_PARALLEL();
  } catch (const std::exception& e) {
    base::log_line(e.what());
    ::_exit(1);
  }

  std::string path = env_or_empty("TAMBERLOW_MEMORY_SOCK");
  if (path.empty() && argc > 1) path = argv[1];
  if (path.empty()) {
    base::write_all(STDERR_FILENO, kUsage.data(), kUsage.size());
    ::_exit(2);
  }
  const char* models = std::getenv("TAMBERLOW_MEMORY_MODELS");
  const std::optional<std::string> models_dir = models ? std::optional<std::string>(models) : std::nullopt;

  int status = 0;
  try {
    serve(path, models_dir, timings);
  } catch (const std::exception& e) {
    base::logf("daemon stopped: {}", e.what());
    status = 1;
  } catch (...) {
    base::log_line("daemon stopped: unknown failure");
    status = 1;
  }
  if (g_exit_handler) run_exit_handler();
  ::_exit(status);
}

}  // namespace tamberlow::recall_daemon
