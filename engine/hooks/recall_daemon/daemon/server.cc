#include "engine/hooks/recall_daemon/daemon/server.h"

#include "engine/base/fd_write.h"
#include "engine/base/log.h"
#include "engine/base/path_norm.h"
#include "engine/base/process.h"
#include "engine/base/state_folder.h"
#include "engine/base/threads.h"
#include "engine/base/time.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_socket_shim/daemon_files.h"
#include "engine/hooks/_socket_shim/socket_folder.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/memory_release.h"
#include "engine/hooks/recall_daemon/daemon/served_projects.h"
#include "engine/hooks/recall_daemon/daemon/served_socket.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace tamberlow::recall_daemon {

namespace ss = socket_shim;

namespace {

constexpr std::string_view kUsage = "usage: recall_daemon <socket-path>\n";
// How often the accept loop looks whether a stop has begun.
constexpr double kAcceptPollSec = 0.1;
// Pause before accepting again while the process is short of descriptors
// or memory.
constexpr double kAcceptBackoffSec = 0.05;
// Allocator arenas the daemon's threads share (see daemon_main).
constexpr int kMallocArenaMax = 1;

// The socket path, for _shutdown; set once before any thread starts.
std::atomic<const std::string*> g_sock_path{nullptr};
// Whether the exit handler (the kill of the spawned model servers) is
// registered: from the moment the endpoint exists.
std::atomic<bool> g_exit_handler{false};
// The engine, for _shutdown; set once before any thread starts.
std::atomic<MemoryEngine*> g_engine{nullptr};

void run_exit_handler() {
  try {
    model_runtime::kill_spawned_llms();
  } catch (...) {
  }
}

[[noreturn]] void park() {
  for (;;) ::pause();
}

// The stop signals are blocked in every thread (the threads started later
// inherit the mask) and taken by one thread that runs _shutdown as ordinary
// work: nothing runs inside a signal handler. Child processes start with a
// clean mask. A terminal hang-up and a quit take the same road as a
// termination, so no way of asking the daemon to end leaves work cut in
// half or model servers behind.
void route_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot block the stop signals");
  }
  base::guarded_detached("signals", [set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) _shutdown();
    }
  });
}

// Every extraction waiting its turn keeps its connection open until it is
// answered, so the daemon may hold a descriptor per queued turn: take all
// the descriptors the system allows rather than the customary 1024.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // a refusal leaves the limit as it was
}

bool short_of_resources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

}  // namespace

void _shutdown(const std::function<void()>& before_exit) {
  static std::atomic<bool> begun{false};
  if (begun.exchange(true)) park();  // the first caller ends the process
  Activity& activity = daemon_activity();
  model_runtime::stop_spawning();
  // Nor does a call of the vector making beside requests: what the calls
  // under way make is kept while the requests finish.
  const auto stop_begun = std::chrono::steady_clock::now();
  MemoryEngine* engine = g_engine.load();
  if (engine != nullptr) engine->stop_vector_making();
  // The socket goes before anything waits: clients see no daemon at once,
  // and a new daemon may take the path while this one finishes. Once the
  // stop is known, no client can come any more, so the accept loop finds
  // every one left in the listen queue.
  if (const std::string* path = g_sock_path.load()) {
    try {
      ss::cleanup(*path);
    } catch (...) {
    }
  }
  activity.stop();
  // Every connection accepted gets an answer: those the grace did not see
  // through are told the daemon is stopping.
  if (!activity.wait_idle(STOP_GRACE_SEC)) answer_unanswered_connections();
  // Before the model servers go: the calls under way end with an answer.
  if (engine != nullptr) {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - stop_begun;
    engine->join_vector_making(VECTOR_STOP_SEC - spent.count());
  }
  run_exit_handler();
  if (before_exit) {
    try {
      before_exit();
    } catch (...) {
    }
  }
  ::_exit(0);
}

void serve_connection(ss::TransportConnection conn, MemoryEngine& engine, ActivityHold hold, ActivityHold reading) {
  // _handle_conn lets the hold go once the reply is out, before the work
  // no one waits for, and so before the look: the last connection to
  // leave finds the daemon idle.
  daemon_memory_release().enter();
  _handle_conn(conn, engine, std::move(hold), std::move(reading));
  daemon_memory_release().leave(daemon_activity());
}

void start_connection_thread(ss::TransportConnection conn, MemoryEngine& engine, ActivityHold hold,
                             ActivityHold reading) {
  base::guarded_detached("connection", [conn, &engine, hold = std::move(hold), reading = std::move(reading)]() mutable {
    serve_connection(conn, engine, std::move(hold), std::move(reading));
  });
}

void start_parting_thread(ss::TransportConnection conn, ActivityHold hold) {
  base::guarded_detached("parting", [conn, hold = std::move(hold)] { _answer_stopping(conn); });
}

namespace {

// The clients left in the listen queue once the stop has begun: each is
// told the daemon is stopping rather than cut off unread.
void answer_listen_queue(const Acceptor& accept, Activity& activity) {
  for (;;) {
    std::optional<ss::TransportConnection> conn;
    try {
      conn = accept();
    } catch (const ss::OsError&) {
      return;
    }
    if (!conn) return;
    try {
      start_parting_thread(*conn, activity.enter_parting());
    } catch (const std::exception& e) {
      conn->close();
      base::logf("cannot start a connection thread: {}", e.what());
    }
  }
}

}  // namespace

void accept_loop(const Acceptor& accept, MemoryEngine& engine, const ConnectionStarter& start, Activity& activity) {
  bool starved = false;
  bool crowded = false;
  while (!activity.stopping()) {
    // Clients that are slow to send their request take no more than their
    // share: the next connection waits its turn in the listen queue, where
    // a client sees a slow connect, never a close.
    if (!activity.wait_reading_room(kAcceptPollSec)) {
      if (!crowded && !activity.stopping()) {
        base::logf("{} connections reading their request: new ones wait", activity.max_reading());
      }
      crowded = true;
      continue;
    }
    crowded = false;
    std::optional<ss::TransportConnection> conn;
    try {
      conn = accept();
    } catch (const ss::OsError& e) {
      // Running out of descriptors or memory under a burst of clients
      // passes; any other failure of the endpoint ends the server.
      if (!short_of_resources(e.code())) return;
      if (!starved) base::logf("accept failed: {} (retrying)", e.what());
      starved = true;
      base::sleep_seconds(kAcceptBackoffSec);
      continue;
    }
    if (!conn) continue;
    starved = false;
    ActivityHold hold = activity.enter_connection();
    if (!hold) {  // stopping
      try {
        start_parting_thread(*conn, activity.enter_parting());
      } catch (const std::exception&) {
        conn->close();
      }
      continue;
    }
    try {
      start(*conn, engine, std::move(hold), activity.enter_reading());
    } catch (const std::exception& e) {
      conn->close();
      base::logf("cannot start a connection thread: {}", e.what());
    }
  }
  answer_listen_queue(accept, activity);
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
        base::sleep_seconds(recheck_sec);
        continue;
      }
      const bool warm =
          engine.has_embedder(true) && engine.has_reranker(true);
      if (!warm) {
        // These start the missing servers in the background.
        engine.has_embedder(false);
        engine.has_reranker(false);
      }
      // An extractor named by URL that is loading is asked again at the
      // same pace, so the status tells it serves within seconds.
      const bool extractor_loading = engine.recheck_loading_extractor();
      pause = warm && !extractor_loading ? recheck_sec : retry_sec;
    } catch (...) {
      pause = retry_sec;
    }
    // A server named by URL that starts or loads meanwhile is looked up
    // as soon as its port opens or its check comes, not at the end of the
    // pause.
    const double until = base::monotonic() + pause;
    for (double left = pause; left > 0; left = until - base::monotonic()) {
      base::sleep_seconds(std::min(left, pool::kPortWatchSec));
      try {
        if (engine.url_check_due()) break;
      } catch (...) {
      }
    }
  }
}

// The record of our model servers in the data root; the servers a daemon
// killed outright left there are stopped now, before any server of ours
// starts. A daemon run by root makes nothing in a place another user owns,
// and keeps its record only in a data root of its own: a record another
// user may write could name any process of root's.
void take_over_server_record() {
  const std::string root = statedir::tamberlow_data_root();
  if (root.empty()) return;
  if (!ss::other_users_place(root)) statedir::make_data_root(root);
  if (!ss::own_data_root(root)) {
    base::log_once(root + " is no folder of " + base::user_called(::geteuid()) +
                   "'s alone: this daemon keeps no record of its model servers there, so what their programs start is "
                   "not ended by a later daemon should this one be killed outright");
    return;
  }
  const std::string record = base::join_path(root, std::string(ss::SERVER_RECORD_FILE));
  model_runtime::reap_recorded_servers(record);
  model_runtime::set_server_record(record);
}

namespace {

// The daemon's socket; a failure whose fault is the socket's folder says
// so and names it (the transport's words name the lock file it makes
// beside the socket, which the user never gave), and one that met a daemon
// serving the socket says what to do about that one.
ss::TransportServer listen_on(const std::string& sock_path) {
  try {
    return ss::listen(sock_path, LISTEN_BACKLOG);
  } catch (const ss::OsError& e) {
    if (e.code() == 0) throw;  // no transport at all: that is the news
    if (std::optional<std::string> why = ss::socket_folder_problem(sock_path)) throw std::runtime_error(*why);
    if (std::optional<std::string> why = ss::daemon_start_problem(sock_path, statedir::tamberlow_data_root())) {
      throw std::runtime_error(*why);
    }
    if (e.code() == EADDRINUSE) {
      if (std::optional<std::string> why = served_socket_problem(sock_path)) throw std::runtime_error(*why);
    }
    throw;
  }
}

}  // namespace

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
  // What would keep the daemon from its socket or its record stops it
  // before it reaps, makes or starts anything.
  if (std::optional<std::string> why = ss::daemon_start_problem(sock_path, statedir::tamberlow_data_root())) {
    throw std::runtime_error(*why);
  }
  release_after_vector_making(engine);
  g_engine = &engine;
  take_over_server_record();
  served_projects().keep_in(statedir::tamberlow_data_root());
  ss::TransportServer srv = listen_on(sock_path);
  g_sock_path = new std::string(sock_path);
  g_exit_handler = true;
  route_signals();
  kGracefulExit = [] { _shutdown(); };

  base::guarded_detached("disabled-watch", [p = t.disabled_watch_sec] { _disabled_watch(p); });
  base::guarded_detached("consolidation", [&engine, p = t.consolidate_sec] { _consolidation_loop(engine, p); });
  base::guarded_detached("ledger-follow", [p = t.ledger_follow_sec] { _ledger_follow_loop(p); });
  base::guarded_detached("idle-unload", [&engine, p = t.idle_unload_sec] { _extractor_idle_loop(engine, p); });
  base::guarded_detached("warm-retrieval", [&engine, r = t.warm_retry_sec, c = t.warm_recheck_sec] {
    _warm_retrieval(engine, r, c);
  });
  // A daemon whose starter has ended stops as it does for a signal, and also
  // stops the model servers an earlier daemon of this user left behind.
  base::guarded_detached("parent-watch", [p = t.parent_watch_sec] {
    _parent_death_watch(p, [] { _shutdown(_reap_orphaned_llm); });
  });
  base::guarded_detached("warm", [&engine] { _warm(engine); });

  base::logf("listening on {}", sock_path);
  // Read while the daemon answers: a request never waits for a project it
  // does not read.
  base::guarded_detached("prepare", [&engine] { prepare_served_projects(engine); });
  accept_loop([&srv, &sock_path] { return ss::accept(srv, sock_path, kAcceptPollSec); }, engine);
  srv.close();
  // A stop under way ends the process once the requests in flight are done.
  if (daemon_activity().stopping()) park();
}

void daemon_main(int argc, char** argv, const ServerTimings& timings) {
  // Every connection gets a thread of its own, and glibc gives threads their
  // own allocator arenas: memory a request freed stayed with its arena, so
  // resident memory kept growing with the number of requests served (about
  // five times over in 30,000 requests). One arena holds the least back, and
  // it is the one arena whose free space malloc_trim gives back whole: the
  // top of any other stays, up to twice the largest block a request freed
  // (see memory_release.h). A prompt's retrieval is no slower for it.
  ::mallopt(M_ARENA_MAX, kMallocArenaMax);
  // Everything the daemon writes is one user's private memory: the ledger
  // of every command and edit text an agent ran, secrets included, and the
  // memories drawn from it. Whichever writer makes a file or folder, nobody
  // else may read it.
  ::umask(077);
  note_parent_process();
  raise_descriptor_limit();
  base::ignore_sigpipe();
  // Past a file-size limit (ulimit -f) a write must fail like one on a full
  // disk, for that request alone, rather than end the daemon by the signal.
  ::signal(SIGXFSZ, SIG_IGN);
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
