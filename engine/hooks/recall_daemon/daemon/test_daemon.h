// Test helpers: a recall_daemon child process on a socket in its own
// temporary data root, with its standard error collected, and raw exchanges
// over the daemon socket.
#pragma once

#include "engine/base/process.h"
#include "engine/base/value.h"
#include "engine/testing/testing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon::testing {

using base::Json;

// The environment of this process without any TAMBERLOW_ variable, plus
// `extra`.
std::map<std::string, std::string> clean_env(const std::map<std::string, std::string>& extra = {});

struct DaemonOptions {
  std::string bin = RECALL_DAEMON_BIN;
  // Added to the clean environment (TAMBERLOW_DATA_DIR is the child's own
  // data root unless given here).
  std::map<std::string, std::string> env;
  // The arguments; nullopt: the socket path alone.
  std::optional<std::vector<std::string>> args;
  // A command the program runs under (a mount namespace of its own, say):
  // its words, then the program and its arguments, make the command line.
  std::vector<std::string> under;
  // A request waits for the vectors a making beside it makes only as long
  // as the product's daemon does, not as long as a loaded machine takes
  // (VECTOR_WAIT_VAR): for the tests of that wait.
  bool product_vector_wait = false;
  // A prompt's rerank ends when the product's daemon ends it, not as late
  // as a loaded machine may need (RERANK_WAIT_VAR): for the tests of a late
  // reranker.
  bool product_rerank_wait = false;
  // Added to the child's own data root as TAMBERLOW_DATA_DIR spells it
  // ("/": with a trailing slash).
  std::string data_root_suffix;
};

// The real program (or the quick test build) with `env` added.
DaemonOptions real_daemon(std::map<std::string, std::string> env = {});
DaemonOptions quick_daemon(std::map<std::string, std::string> env = {});

// `opts` run as user `uid` (in group `uid`): from a copy of its program
// that user may run wherever the build lies (engine/testing/other_user.h),
// on a data root given to that user, which is also its HOME. A test skips
// first with the reason tamberlow::testing::cannot_run_as(uid) gives.
DaemonOptions daemon_as_user(uid_t uid, DaemonOptions opts = {});

class DaemonChild {
 public:
  explicit DaemonChild(DaemonOptions opts = {});
  ~DaemonChild();  // kills a child still running
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  const std::string& sock() const { return sock_; }
  const std::string& data_root() const { return dir_.path(); }
  pid_t pid() const { return child_.pid; }

  // Standard error so far.
  std::string err();
  // Waits until standard error holds `text`.
  bool wait_err(std::string_view text, double timeout_sec);
  // Waits for the listening line. The caps of these waits only end a run
  // that would otherwise hang: a sanitized daemon on a loaded machine may
  // take many seconds to start.
  bool wait_listening(double timeout_sec = 60.0) { return wait_err("tamberlow-memory: listening on ", timeout_sec); }
  // Waits for the listening line, then until a ping reports the embedder
  // up (a daemon given an embedder's URL finds it at its first look; one
  // that starts its own server gives it two minutes to come up).
  bool wait_embedder(double timeout_sec = 180.0);
  // The exit status (128 + signal when killed), or nullopt when the child
  // still runs after `timeout_sec`.
  std::optional<int> wait_exit(double timeout_sec);
  bool running();
  void signal(int sig);

  // One request through the client helper; returns once the daemon has
  // closed the connection, so whatever the request writes is on disk. The
  // time-out bounds each send and receive: a minute, so that only a daemon
  // that hangs runs into it.
  Json call(const Json& req, double timeout_sec = 60.0) const;

 private:
  tamberlow::testing::TempDir dir_;
  std::string sock_;
  base::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool err_done_ = false;
  std::atomic<bool> stop_{false};
};

// `d.call(req)` made by a thread of this process that is user `uid` (its
// effective uid; the rest of the process keeps its own): a daemon answers
// only its own user. The transport is loaded before the thread changes
// user, since that user may not reach the build's library. A failure to
// become `uid` or to reach the daemon is the reply {"test": <why>}.
Json call_as_user(uid_t uid, const DaemonChild& d, const Json& req, double timeout_sec = 60.0);

// Sends `req` again until `done` holds for the reply (a model server the
// daemon finds or starts, a background job that ends), for at most
// `cap_sec`, past the two minutes a daemon gives a server it starts; the
// last reply.
Json call_until(const DaemonChild& d, const Json& req, const std::function<bool(const Json&)>& done,
                double cap_sec = 180.0);

// The real tool server program `bin`, run once per tool call over standard
// input and output, reaching `daemon` for the project `root` as workspace
// "w1", with a home folder of its own.
class ToolServerCalls {
 public:
  ToolServerCalls(std::string bin, const DaemonChild& daemon, const std::string& root);
  // The text of the call's result. A run that fails or a result flagged as
  // an error fails the calling test.
  std::string operator()(const std::string& name, const Json& args) const;
  // The call's whole result ({"content": [...], "isError": ...}); a run that
  // fails fails the calling test.
  Json result(const std::string& name, const Json& args) const;

 private:
  std::string bin_;
  tamberlow::testing::TempDir home_;
  std::map<std::string, std::string> env_;
};

// The environment of the real prompt hook program for the project `root`,
// reaching `daemon`, with `home` as its home folder and a minute for each
// of its waits, which only a daemon that hangs runs into.
std::map<std::string, std::string> prompt_hook_env(const DaemonChild& daemon, const std::string& root,
                                                   const std::string& home);

// Runs the daemon program to completion (for starts that end at once).
base::RunResult run_daemon_program(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env, double timeout_sec = 20.0);

// Sends `bytes` on a fresh connection (then shuts down the sending side
// when `half_close`) and returns everything received until the daemon
// closes, also when it closed before it had read them all (the send then
// fails, and the answer sent before the close is read all the same).
// Transport failures with nothing received throw socket_shim::OsError.
std::string raw_exchange(const std::string& sock, std::string_view bytes, bool half_close = false,
                         double timeout_sec = 10.0);

// A fact of random words: no two facts of a test read as the same one, so
// neither ingestion nor the merge of a pass takes one for another.
std::string random_fact(unsigned seed);

// The names of the files of a folder (and its subfolders) that hold
// `needle`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& needle);

// Exchanges two entries of one folder (renameat2 RENAME_EXCHANGE) in a
// loop, in a child process, until stop(): an even number of times in all,
// so each ends where it began. `setup` runs first in the child (to become
// another user, say); a non-zero return ends the child with that status.
// stop() expects the child to have exchanged them at least once.
class Exchanger {
 public:
  Exchanger(const std::string& a, const std::string& b, const std::function<int()>& setup = {});
  ~Exchanger();
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

  void stop();

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// The words that run a command in a mount namespace of its own where
// `path` is mounted read-only (DaemonOptions::under); empty when this
// machine allows none.
std::vector<std::string> under_read_only_mount(const std::string& path);
// The same, where an empty file system of 1 MiB is mounted at `path` (in
// memory: the test process reaches it through /proc/<pid>/root).
std::vector<std::string> under_small_mount(const std::string& path);

// Whether process `pid` is gone (or only a zombie).
bool process_gone(pid_t pid);

// Seconds elapsed since `start` on the monotonic clock.
double since(std::chrono::steady_clock::time_point start);

}  // namespace tamberlow::recall_daemon::testing
