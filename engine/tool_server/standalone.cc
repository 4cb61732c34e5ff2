#include "engine/tool_server/standalone.h"

#include "engine/base/env.h"
#include "engine/base/log.h"
#include "engine/base/process.h"
#include "engine/hooks/_socket_shim/binding.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/tool_server/daemon_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

namespace tamberlow::tool_server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSockVar = "TAMBERLOW_MEMORY_SOCK";
constexpr const char* kNoParentWatchVar = "TAMBERLOW_NO_PARENT_WATCH";
// Role in the model table -> the variable that hands its file to the
// daemon, and the one that names a server of the role that runs already.
struct ModelVars {
  std::string_view role;
  const char* file_var;
  const char* url_var;
};
constexpr ModelVars kModelVars[] = {
    {"embed", "TAMBERLOW_EMBED_GGUF", "TAMBERLOW_EMBED_URL"},
    {"reranker", "TAMBERLOW_RERANK_GGUF", "TAMBERLOW_RERANK_URL"},
    {"extractor", "TAMBERLOW_EXTRACTOR_GGUF", "TAMBERLOW_LLM_URL"},
};

bool anything_at(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The socket's folder; "" for a bare file name, which lies in the working
// folder and needs nothing made.
fs::path sock_folder(const std::string& sock) { return fs::path(sock).parent_path(); }

// Holds the spawn lock from construction to destruction. Every failure on
// the way leaves the start unlocked rather than stopping it: the lock only
// keeps concurrent starts from each starting a daemon.
class SpawnLock {
 public:
  explicit SpawnLock(const std::string& sock) {
    std::error_code ec;
    if (const fs::path dir = sock_folder(sock); !dir.empty()) fs::create_directories(dir, ec);
    if (ec) return;
    // Close-on-exec as well: the daemon must never carry the lock.
    fd_ = ::open(spawnlock_path(sock).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~SpawnLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpawnLock(const SpawnLock&) = delete;
  SpawnLock& operator=(const SpawnLock&) = delete;

 private:
  int fd_ = -1;
};

// The model files of the models folder, or none when preparing them failed
// as a whole: the daemon is then started without them. A role whose file
// or server a variable of ours names already is left alone: the daemon
// gets that variable, so neither a download nor the step of putting a
// file in place by hand applies to it. Nor do they apply to the other
// roles when the models are named by variables and the folder holds none
// of theirs: a role left out so (the extractor of the README's standalone
// block) is left out on purpose, and a file put in the folder later is
// still found and used.
weights_download::ModelPaths prepare_models() {
  auto named = [](std::string_view role) {
    for (const ModelVars& vars : kModelVars) {
      if (vars.role != role) continue;
      return !base::env_or_empty(vars.file_var).empty() || !base::env_or_empty(vars.url_var).empty();
    }
    return false;
  };
  try {
    bool any_named = false, folder_used = false;
    for (const auto& [role, spec] : weights_download::MODELS()) {
      if (named(role)) {
        any_named = true;
      } else if (weights_download::installed_model(role)) {
        folder_used = true;
      }
    }
    const bool folder_applies = folder_used || !any_named;
    return weights_download::ensure_all(weights_download::stderr_log,
                                        [&](std::string_view role) { return named(role) || !folder_applies; });
  } catch (const std::exception& e) {
    base::log_line(std::string("model setup failed: ") + e.what());
    return {};
  }
}

// The daemon's log, emptied, for its standard output and error; -1 when it
// cannot be opened (the daemon then writes to the null device).
int open_daemon_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

// Why `program` cannot be started, "" when it looks startable.
std::string unstartable(const std::string& program) {
  if (!anything_at(program)) return "the memory daemon program " + program + " is missing";
  if (::access(program.c_str(), X_OK) != 0) {
    return "the memory daemon program " + program + " cannot be run: " + std::strerror(errno);
  }
  return "";
}

// How a started daemon that has ended ended.
std::string ended_how(const base::Child& child) {
  if (WIFSIGNALED(child.status)) {
    return "the memory daemon was ended by signal " + std::to_string(WTERMSIG(child.status)) + " as it started";
  }
  return "the memory daemon exited with status " + std::to_string(WEXITSTATUS(child.status)) + " as it started";
}

// Starts the daemon in a session of its own with nothing of ours: not the
// host's protocol pipe on standard input, not our output streams, not the
// lock. Its output goes to `log_fd` (the null device when -1).
std::optional<base::Child> start_detached(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env, int log_fd) {
  base::SpawnOptions opts;
  opts.env_set = env;
  opts.new_session = true;
  opts.in = base::Stdio::kNull;
  opts.out = base::Stdio::kNull;
  opts.err = base::Stdio::kNull;
  opts.out_to = log_fd;
  opts.err_to = log_fd;
  return base::spawn(argv, opts);
}

// The daemon outlives us and is never waited for; reaping it on a side
// thread only keeps one that ends later from lingering as a zombie.
void reap_in_background(base::Child child) {
  if (child.poll()) return;
  try {
    std::thread([c = child]() mutable { c.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the daemon runs all the same.
  }
}

}  // namespace

std::string self_folder() { return socket_shim::shim_folder(); }

std::string spawnlock_path(const std::string& sock) { return sock + std::string(SPAWNLOCK_SUFFIX); }

bool _answers(const std::string& sock) {
  try {
    // The connection closes when it goes out of scope, on every way out.
    socket_shim::TransportConnection conn = socket_shim::connect(sock, PROBE_TIMEOUT);
    conn.sendall(PING_REQUEST);
    return !conn.recv(1).empty();
  } catch (const socket_shim::OsError&) {
    return false;
  }
}

std::vector<std::string> daemon_command(const std::string& self_dir, const std::string& sock) {
  const fs::path hooks = fs::path(self_dir) / HOOKS_FOLDER;
  const fs::path launcher = hooks / LAUNCHER_PROGRAM;
  if (anything_at(launcher.string())) return {launcher.string(), sock};
  return {(hooks / DAEMON_PROGRAM).string(), sock};
}

std::map<std::string, std::string> daemon_env(const std::string& sock, const weights_download::ModelPaths& models) {
  std::map<std::string, std::string> env = {{kSockVar, sock}, {kNoParentWatchVar, "1"}};
  for (const auto& [role, path] : models) {
    if (!path || path->empty()) continue;
    for (const ModelVars& vars : kModelVars) {
      if (vars.role == role) env[vars.file_var] = *path;
    }
  }
  return env;
}

std::string daemon_log_path() {
  return (fs::path(statedir::tamberlow_data_root()) / std::string(DAEMON_LOG)).string();
}

StartOutcome ensure_standalone_server(const std::string& self_dir) {
  std::string sock = _sock_path().value_or("");
  if (sock.empty()) {
    sock = (fs::path(statedir::home_folder()) / FALLBACK_SOCK_FOLDER / FALLBACK_SOCK_NAME).string();
    // Every later daemon call of this process goes to the same place.
    ::setenv(kSockVar, sock.c_str(), 1);
  }
  if (_answers(sock)) return {true, ""};

  // Made private before anything is made in it (the socket's folder may be
  // the data root, the models folder lies in it), as the daemon makes it:
  // it holds the hooks' log and the record of the transcripts handed over.
  statedir::make_data_root(statedir::tamberlow_data_root());

  // Whoever held the lock before us may have started the daemon meanwhile.
  SpawnLock lock(sock);
  if (_answers(sock)) return {true, ""};

  const auto models = prepare_models();
  const auto env = daemon_env(sock, models);
  const auto argv = daemon_command(self_dir, sock);
  if (std::string why = unstartable(argv.front()); !why.empty()) return {false, std::move(why)};
  if (const fs::path dir = sock_folder(sock); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return {false, "the socket folder " + dir.string() + " cannot be made: " + ec.message()};
  }
  const std::string log = daemon_log_path();
  const int log_fd = open_daemon_log(log);
  std::optional<base::Child> started = start_detached(argv, env, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (!started) return {false, "the memory daemon program " + argv.front() + " could not be started"};
  base::Child child = *started;
  const std::string see_log = log_fd >= 0 ? "; see the log at " + log : "";

  // Only a daemon that answers counts: a socket file may be a stale one. A
  // daemon that ended ends the wait at once, and the lock with it.
  for (int i = 0; i < START_WAIT_TRIES; ++i) {
    std::this_thread::sleep_for(START_WAIT_PAUSE);
    if (child.poll()) {
      if (_answers(sock)) return {true, ""};  // another start won
      return {false, ended_how(child) + see_log};
    }
    if (anything_at(sock) && _answers(sock)) {
      reap_in_background(child);
      return {true, ""};
    }
  }
  reap_in_background(child);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(START_WAIT_PAUSE * START_WAIT_TRIES);
  return {false, "the memory daemon did not answer within " + std::to_string(waited.count()) + " s" + see_log};
}

StartOutcome _ensure_standalone_server() {
  try {
    return ensure_standalone_server(self_folder());
  } catch (const std::exception& e) {
    // Whatever else went wrong, the host keeps its tools; the calls say why.
    return {false, std::string("the memory daemon could not be started: ") + e.what()};
  }
}

}  // namespace tamberlow::tool_server
