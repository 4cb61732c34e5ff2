// Starting, probing and stopping the model server processes.

#include "engine/base/time.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/endpoint.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/output_tail.h"
#include "engine/hooks/_model_runtime/server_mark.h"
#include "engine/hooks/_model_runtime/server_sizes.h"

#include "engine/base/http_call.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tamberlow::model_runtime {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr double kStartDeadlineSec = 120.0;
constexpr double kProbeTimeoutSec = 1.0;
constexpr double kProbePauseSec = 0.5;
// What a model server answers on every endpoint while it loads its model.
constexpr int kLoadingStatus = 503;
constexpr const char* kMacDefaultGpuLayers = "99";
constexpr double kShutdownGraceSec = 3.0;
constexpr double kExitCheckPauseSec = 0.1;
// How long an ended server's last output may take to be read: the wait
// ends with its output, long before this unless a process the server
// started holds the output open.
constexpr double kOutputEndWaitSec = 5.0;

std::atomic<double> g_start_deadline_sec{kStartDeadlineSec};
std::atomic<double> g_probe_timeout_sec{kProbeTimeoutSec};
std::atomic<double> g_shutdown_grace_sec{kShutdownGraceSec};

// The registry of every server started in this process, in start order.
// Never destroyed: servers may still be listed while the process exits.
struct SpawnedProcs {
  std::mutex mu;
  std::vector<ServerProc> procs;
  bool stopped = false;  // stop_spawning was called
};

SpawnedProcs& kSpawnedProcs() {
  static auto* registry = new SpawnedProcs;
  return *registry;
}

// Waits for `pid` in the background without collecting it, then lets the
// owner collect it under its lock, so the owner's "reaped" flag stays the
// one truth about whether the pid is still ours.
void reap_when_ended(std::weak_ptr<ServerProcess> owner, pid_t pid) {
  try {
    std::thread([owner = std::move(owner), pid] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      if (auto proc = owner.lock()) proc->poll();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the next poll collects it.
  }
}

// The operating system picks a free loopback port; the socket is closed
// again so the server can bind the port itself.
int reserve_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "cannot open a socket to reserve a port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, kLoopbackHost, &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::system_category(), "cannot reserve a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string gpu_layer_count() {
  const char* env = std::getenv("TAMBERLOW_LLM_NGL");
  std::string ngl = base::strip(env ? env : "");
  if (ngl.empty() && base::platform() == base::Platform::kDarwin) ngl = kMacDefaultGpuLayers;
  return ngl;
}

// The role's own arguments come last, so a later "--parallel" of the role
// overrides "-np 1" in the server program.
std::vector<std::string> server_argv(const std::string& binp, const std::string& gguf, int port,
                                     const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{binp, "-m", gguf, "--host", kLoopbackHost, "--port", std::to_string(port)};
  if (std::string ngl = gpu_layer_count(); !ngl.empty()) {
    argv.push_back("-ngl");
    argv.push_back(ngl);
  }
  argv.push_back("-np");
  argv.push_back("1");
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

// The status of GET <url>/health; 0 when no answer came. `seen`, when
// given, receives the whole response.
int health_status(const std::string& url, base::HttpResponse* seen = nullptr) {
  try {
    // Bounded whole, never by a request's own deadline: a probe cut short
    // would pass for a server that does not answer.
    const double seconds = g_probe_timeout_sec.load();
    base::HttpCallOptions opts;
    opts.timeout = seconds;
    opts.deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    opts.max_body = kFixedAnswerBytes;
    const base::HttpResponse r = base::http_call("GET", endpoint(url, "/health"), "", "", opts);
    if (seen != nullptr) *seen = r;
    return r.error.empty() ? r.status : 0;
  } catch (...) {
    return 0;
  }
}

bool health_ok(const std::string& url) {
  const int status = health_status(url);
  return status >= 200 && status < 300;
}

}  // namespace

ServerProcess::ServerProcess(base::Child child, bool leads_group, std::string mark)
    : child_(std::move(child)), pid_(child_.pid), leads_group_(leads_group), mark_(std::move(mark)) {}

ServerProcess::~ServerProcess() {
  if (collect()) return;
  // Nobody can signal it any more, so a blocking wait on its own thread is
  // safe; what is left of its group and what carries its mark go before it
  // is collected.
  const pid_t pid = pid_;
  const bool group = leads_group_;
  try {
    std::thread([pid, group, mark = mark_] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      if (group) ::killpg(pid, SIGKILL);
      signal_marked(mark, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

bool ServerProcess::send(int sig) {
  const bool sent = leads_group_ ? child_.signal_group(sig) : child_.signal(sig);
  if (sent) signal_marked(mark_, sig);
  return sent;
}

bool ServerProcess::collect() {
  // A leader that ended leaves its group behind (a wrapper's server): it
  // goes now, while the group's id is still ours, and so does what carries
  // its mark (a server in a session of its own).
  if (!child_.reaped && child_.has_ended()) {
    if (leads_group_) child_.signal_group(SIGKILL);
    signal_marked(mark_, SIGKILL);
  }
  return child_.poll();
}

std::optional<int> ServerProcess::poll() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!collect()) return std::nullopt;
  return child_.wait();  // already collected: only decodes the status
}

bool ServerProcess::terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (collect()) return false;
  return send(SIGTERM);
}

bool ServerProcess::kill() {
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!collect()) sent = send(SIGKILL);
  }
  if (sent) reap_when_ended(weak_from_this(), pid_);
  return sent;
}

std::optional<LlmServerHandle> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                                 const std::vector<std::string>& extra_args, std::string* why) {
  auto fail = [why](std::string reason) -> std::optional<LlmServerHandle> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (spawning_stopped()) return fail("the daemon is stopping");
  const int port = reserve_port();
  base::SpawnOptions opts;
  // A group of its own, ended as one: a wrapper and the server it starts
  // go together. Out of the daemon's group it may not read a terminal.
  opts.new_group = true;
  // What its program makes out of that group carries the mark.
  const std::string mark = new_server_mark();
  if (!mark.empty()) opts.env_set[std::string(SERVER_MARK_VAR)] = mark;
  opts.in = base::Stdio::kNull;
  opts.out = base::Stdio::kNull;
  opts.err = base::Stdio::kNull;
  // The server's own words are the usual cause of a failed start ("cannot
  // load model"): its output is kept, its last lines at the most.
  const std::shared_ptr<OutputTail> output = OutputTail::open();
  if (output) opts.out_to = opts.err_to = output->write_fd();
  ServerProc proc;
  {
    // The check, the start and the registration are one step under the
    // registry's lock, so a stop either sees the new server or prevents it.
    auto& reg = kSpawnedProcs();
    std::lock_guard<std::mutex> lock(reg.mu);
    if (reg.stopped) return fail("the daemon is stopping");
    std::optional<base::Child> child = base::spawn_lasting(server_argv(binp, gguf, port, extra_args), opts);
    const int start_errno = errno;
    if (output) output->close_write_end();
    if (!child) return fail("cannot start " + binp + ": " + std::strerror(start_errno));
    proc = std::make_shared<ServerProcess>(std::move(*child), /*leads_group=*/true, mark);
    reg.procs.push_back(proc);
  }
  record_started_server(proc->pid());
  const std::string url = std::string("http://") + kLoopbackHost + ":" + std::to_string(port);
  auto last_words = [&output](double wait_sec) {
    return last_lines_text(output ? output->last_lines(wait_sec) : std::vector<std::string>());
  };
  auto ended = [&](int status) {
    return fail("the server ended while starting (exit status " + std::to_string(status) + ")" +
                last_words(kOutputEndWaitSec));
  };

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(g_start_deadline_sec.load()));
  while (Clock::now() < deadline) {
    if (const std::optional<int> status = proc->poll()) return ended(*status);
    // The processes a wrapper starts are recorded as they come, so that a
    // daemon killed now leaves nothing the next one cannot end.
    record_server_family(proc->pid());
    // The port was only reserved, then let go: a server that died before it
    // bound it can leave another program answering there. Only a child still
    // running after the answer counts as ready.
    if (health_ok(url)) {
      if (const std::optional<int> status = proc->poll()) return ended(*status);
      record_server_family(proc->pid());
      return LlmServerHandle{proc, url};
    }
    base::sleep_seconds(kProbePauseSec);
  }
  proc->kill();
  return fail(fmt::format("the server did not become healthy within {:g} s", g_start_deadline_sec.load()) +
              last_words(kOutputEndWaitSec));
}

bool _llm_health(const std::string& url) { return health_ok(url); }

Health _llm_probe(const std::string& url, int* error_status) {
  base::HttpResponse seen;
  const int status = health_status(url, &seen);
  // A server found loading its model, or not there at all, may come back
  // with other settings or another model: what it showed is forgotten.
  note_reply(url, seen);
  if (error_status != nullptr) *error_status = 0;
  if (status >= 200 && status < 300) return Health::kHealthy;
  if (status == kLoadingStatus) return Health::kLoading;
  if (status != 0) {
    if (error_status != nullptr) *error_status = status;
    return Health::kFailed;
  }
  // A probe that could not open its own socket never reached the server.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return Health::kUnknown;
    return Health::kFailed;
  }
  ::close(fd);
  return Health::kFailed;
}

void kill_spawned_llms() {
  std::vector<ServerProc> procs = spawned_servers();
  for (const ServerProc& p : procs) {
    try {
      if (!p->poll()) p->terminate();
    } catch (...) {
    }
  }
  // One grace period for all together: shutdown never takes 3 s per server.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(g_shutdown_grace_sec.load()));
  for (const ServerProc& p : procs) {
    try {
      while (!p->poll() && Clock::now() < deadline) base::sleep_seconds(kExitCheckPauseSec);
      if (!p->poll()) p->kill();
    } catch (...) {
    }
  }
  auto& reg = kSpawnedProcs();
  std::lock_guard<std::mutex> lock(reg.mu);
  std::erase_if(reg.procs, [&](const ServerProc& p) { return std::find(procs.begin(), procs.end(), p) != procs.end(); });
}

void stop_spawning() {
  auto& reg = kSpawnedProcs();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.stopped = true;
}

bool spawning_stopped() {
  auto& reg = kSpawnedProcs();
  std::lock_guard<std::mutex> lock(reg.mu);
  return reg.stopped;
}

std::vector<ServerProc> spawned_servers() {
  auto& reg = kSpawnedProcs();
  std::lock_guard<std::mutex> lock(reg.mu);
  return reg.procs;
}

void set_start_deadline_for_test(std::optional<double> seconds) {
  g_start_deadline_sec.store(seconds ? *seconds : kStartDeadlineSec);
}

void set_probe_timeout_for_test(std::optional<double> seconds) {
  g_probe_timeout_sec.store(seconds ? *seconds : kProbeTimeoutSec);
}

void set_shutdown_grace_for_test(std::optional<double> seconds) {
  g_shutdown_grace_sec.store(seconds ? *seconds : kShutdownGraceSec);
}

}  // namespace tamberlow::model_runtime
