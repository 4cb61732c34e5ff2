/*
 * Runs the daemon as a child process so that a test can talk to it, watch its log and see how it
 * ends. Option builders shape the command line and environment, and DaemonChild spawns from them.
 * A reader thread then gathers standard error into one buffer, which the waits search under the
 * same mutex. A test waits for the listening line before its first request, which goes through the
 * client helper or as raw bytes. Other helpers set the scene around a daemon: another user, a
 * mount of its own, two paths that keep changing places.
 */
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/prompt_hook/deadlines.h"
#include "engine/hooks/recall_daemon/corpus/vector_making.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/testing/other_user.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tamberlow::recall_daemon::testing {

namespace ss = socket_shim;

namespace {

// A child killed by SIGKILL (9) gives 137, as a shell reports it; -1 is left for a status that is
// neither an exit nor a death by signal.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::map<std::string, std::string> prompt_hook_env(const DaemonChild& daemon, const std::string& root,
                                                   const std::string& home) {
  // These go in as extras because clean_env drops inherited TAMBERLOW_ variables and sets its
  // extras after that filter.
  return clean_env({{"HOME", home},
                    {"TAMBERLOW_DATA_DIR", daemon.data_root()},
                    {"TAMBERLOW_MEMORY_SOCK", daemon.sock()},
                    {"CLAUDE_PROJECT_DIR", root},
                    {prompt_hook::INPUT_DEADLINE_VAR, "60"},
                    {prompt_hook::EXCHANGE_DEADLINE_VAR, "60"}});
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::map<std::string, std::string> clean_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    // Only the name is tested for the prefix, so a variable whose value mentions TAMBERLOW_ is
    // kept.
    if (eq == std::string_view::npos || kv.substr(0, eq).starts_with("TAMBERLOW_")) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // Assigned, not emplaced: an extra must replace an inherited variable of the same name, such as
  // HOME.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

DaemonOptions real_daemon(std::map<std::string, std::string> env) {
  DaemonOptions o;
  o.env = std::move(env);
  return o;
}

DaemonOptions quick_daemon(std::map<std::string, std::string> env) {
  DaemonOptions o = real_daemon(std::move(env));
  o.bin = RECALL_DAEMON_QUICK_BIN;
  return o;
}

DaemonOptions daemon_as_user(uid_t uid, DaemonOptions opts) {
  opts.bin = tamberlow::testing::runnable_copy(opts.bin);
  // The script's "$@" starts after the last "sh", which is its $0. The chown comes before the
  // words that change user, while the shell still has the test's own rights. The shell reads
  // TAMBERLOW_DATA_DIR when it runs, since the folder is made only later, by DaemonChild.
  std::vector<std::string> under = {
      "sh", "-c",
      fmt::format("chown -R {0}:{0} \"$TAMBERLOW_DATA_DIR\" && HOME=\"$TAMBERLOW_DATA_DIR\" exec \"$@\"", uid), "sh"};
  for (std::string& word : tamberlow::testing::as_user(uid)) under.push_back(std::move(word));
  // The caller's own wrapper goes after the change of user, so it runs as `uid` too.
  under.insert(under.end(), opts.under.begin(), opts.under.end());
  opts.under = std::move(under);
  return opts;
}

// dir_ is declared before sock_, so the folder exists when the socket's path is made from it.
DaemonChild::DaemonChild(DaemonOptions opts) : sock_(dir_.file("memory.sock")) {
  base::SpawnOptions so;
  // Defaults go in first and opts.env last, so a test can override the data root or either wait.
  std::map<std::string, std::string> extra = {{"TAMBERLOW_DATA_DIR", dir_.path() + opts.data_root_suffix}};
  if (!opts.product_vector_wait) extra[VECTOR_WAIT_VAR] = "60";
  if (!opts.product_rerank_wait) extra[RERANK_WAIT_VAR] = "60";
  for (const auto& [k, v] : opts.env) extra[k] = v;
  so.env = clean_env(extra);
  so.out = base::Stdio::kNull;
  so.err = base::Stdio::kPipe;
  std::vector<std::string> argv = opts.under;
  argv.push_back(opts.bin);
  // Given arguments replace the socket path instead of following it; an empty list starts the
  // program with none.
  const std::vector<std::string> args = opts.args.value_or(std::vector<std::string>{sock_});
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<base::Child> c = base::spawn(argv, so);
  // Thrown before the reader starts: destroying a thread that is still joinable would end the
  // whole test process.
  if (!c) throw std::runtime_error("cannot start " + opts.bin);
  child_ = *c;
  const int fd = child_.err_fd;
  // Started in the body, when all members are built: the thread uses mu_, cv_ and err_, which are
  // declared after reader_.
  reader_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      // Polls, so the destructor can stop it while a grandchild still holds
      // the pipe.
      pollfd p{fd, POLLIN, 0};
      // stop_ is looked at only after 50 ms with nothing to read, so what a killed child had
      // already written is still collected.
      if (::poll(&p, 1, 50) == 0) {
        if (stop_) {
          std::lock_guard<std::mutex> hold(mu_);
          err_done_ = true;
          cv_.notify_all();
          return;
        }
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> hold(mu_);
      // End of file and a read error both end the collecting. err_done_ wakes the waits, which
      // would otherwise sit out their time-out after the child is gone.
      if (n <= 0) {
        err_done_ = true;
        cv_.notify_all();
        return;
      }
      err_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

DaemonChild::~DaemonChild() {
  if (!child_.poll()) {
    child_.signal(SIGKILL);
    child_.wait();
  }
  // The child is dead and reaped by now. The pipe may be closed only after the join, since the
  // reader polls and reads it until then.
  stop_ = true;
  reader_.join();
  ::close(child_.err_fd);
}

std::string DaemonChild::err() {
  std::lock_guard<std::mutex> hold(mu_);
  return err_;
}

bool DaemonChild::wait_err(std::string_view text, double timeout_sec) {
  std::unique_lock<std::mutex> hold(mu_);
  // The wait also ends when the pipe does, so the text is searched for again to tell the two
  // apart. The search covers the whole log, so a line printed before this call counts.
  return cv_.wait_for(hold, std::chrono::duration<double>(timeout_sec),
                      [&] { return err_.find(text) != std::string::npos || err_done_; }) &&
         err_.find(text) != std::string::npos;
}

bool DaemonChild::wait_embedder(double timeout_sec) {
  // One clock covers both waits: if listening takes 50 of 180 seconds, the embedder has 130 left.
  // It is checked between pings, so a slow ping can run past the limit.
  const auto start = std::chrono::steady_clock::now();
  if (!wait_listening(timeout_sec)) return false;
  while (!call({{"op", "ping"}}).value("embedder", false)) {
    if (since(start) > timeout_sec) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::optional<int> DaemonChild::wait_exit(double timeout_sec) {
  const auto start = std::chrono::steady_clock::now();
  // The child is looked at before the clock, so one that has already ended gives its status even
  // with a time-out of 0.
  while (!child_.poll()) {
    if (since(start) > timeout_sec) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code(child_.status);
}

bool DaemonChild::running() { return !child_.poll(); }

void DaemonChild::signal(int sig) { child_.signal(sig); }

Json DaemonChild::call(const Json& req, double timeout_sec) const {
  // Tests read the store's files straight after a reply: wait for the close.
  return ss::call(sock_, req, timeout_sec, ss::CallOptions{.until_close = true});
}

Json call_as_user(uid_t uid, const DaemonChild& d, const Json& req, double timeout_sec) {
  ss::transport();
  Json reply;
  // A raw setresuid changes the user of the calling thread alone (glibc's
  // would change every thread's), and the thread is dropped after.
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
      reply = Json{{"test", fmt::format("cannot become user {}: {}", uid, std::strerror(errno))}};
      return;
    }
    // An exception leaving a thread's function would terminate the process, so it becomes the
    // reply instead.
    try {
      reply = d.call(req, timeout_sec);
    } catch (const std::exception& e) {
      reply = Json{{"test", fmt::format("no reply as user {}: {}", uid, e.what())}};
    }
  }).join();
  return reply;
}

Json call_until(const DaemonChild& d, const Json& req, const std::function<bool(const Json&)>& done, double cap_sec) {
  // A first reply that satisfies `done` is the only request sent. When the time runs out the last
  // reply comes back unsatisfied, so the caller still has to check it.
  Json reply = d.call(req);
  tamberlow::testing::wait_until(
      [&] {
        if (done(reply)) return true;
        reply = d.call(req);
        return done(reply);
      },
      cap_sec);
  return reply;
}

base::RunResult run_daemon_program(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env, double timeout_sec) {
  base::SpawnOptions so;
  so.env = clean_env(env);
  std::vector<std::string> argv = {RECALL_DAEMON_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::run_capture(argv, std::chrono::milliseconds(static_cast<long long>(timeout_sec * 1000)), so);
}

std::string raw_exchange(const std::string& sock, std::string_view bytes, bool half_close, double timeout_sec) {
  ss::TransportConnection c = ss::connect(sock, timeout_sec);
  std::string got;
  // The daemon may answer and close before it has read every byte sent (a
  // line over its cap, a request past its deadline): the send then fails,
  // and a receive fails with a reset once the answer before it is read.
  std::optional<ss::OsError> send_failed;
  try {
    try {
      if (!bytes.empty()) c.sendall(bytes);
      if (half_close) c.shutdown(SHUT_WR);
    } catch (const ss::OsError& e) {
      // Only the two errors that mean the other side has closed are put aside; any other send
      // failure goes straight to the caller.
      if (e.code() != EPIPE && e.code() != ECONNRESET) throw;
      send_failed = e;
    }
    for (;;) {
      std::string chunk;
      try {
        chunk = c.recv(ss::RECV_SIZE);
      } catch (const ss::OsError& e) {
        // A reset after some bytes counts as the end of the answer; with nothing received it is a
        // failure.
        if (e.code() == ECONNRESET && !got.empty()) break;
        throw;
      }
      if (chunk.empty()) break;
      got += chunk;
    }
  } catch (...) {
    c.close();
    // The send failed first, so its error is reported rather than the receive's that followed.
    if (send_failed && got.empty()) throw *send_failed;
    throw;
  }
  c.close();
  // A close without a word is an error only after a failed send; after a complete send it gives an
  // empty string.
  if (send_failed && got.empty()) throw *send_failed;
  return got;
}

std::string random_fact(unsigned seed) {
  // mt19937 yields the same numbers with every standard library, and the plain remainder keeps
  // that, which a library distribution would not. A seed thus names one text, 69 characters long.
  std::mt19937 rng(seed);
  std::string text = "Fact";
  for (int w = 0; w < 8; ++w) {
    text += ' ';
    for (int c = 0; c < 7; ++c) text += static_cast<char>('a' + rng() % 26);
  }
  return text + ".";
}

std::vector<std::string> files_holding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  for (const std::filesystem::directory_entry& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    // An unreadable file counts as empty. The names come back without their folders, in no set
    // order.
    if (base::read_file(f.path().string()).value_or("").find(needle) != std::string::npos) {
      out.push_back(f.path().filename().string());
    }
  }
  return out;
}

Exchanger::Exchanger(const std::string& a, const std::string& b, const std::function<int()>& setup) {
  int fds[2];
  // On failure stop_ stays -1, which makes stop() and the destructor do nothing.
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe for the exchanges: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[1]);
    if (setup) {
      // _exit, here and below, skips the exit handlers and stream buffers the child copied from
      // the test process.
      if (const int status = setup(); status != 0) _exit(status);
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    long swaps = 0;
    char byte = 0;
    // The read does not block, so each turn without the byte makes one exchange.
    while (::read(fds[0], &byte, 1) != 1) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) _exit(104);
      ++swaps;
    }
    // After 7 exchanges, say, an eighth puts both entries back.
    if (swaps % 2 != 0 && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) _exit(104);
    _exit(swaps > 0 ? 0 : 105);
  }
  ::close(fds[0]);
  // stop_ must stay -1 here too: waitpid with a pid of -1 would wait for any child of the test.
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot fork the exchanges: " << std::strerror(errno);
    ::close(fds[1]);
    return;
  }
  stop_ = fds[1];
}

Exchanger::~Exchanger() { stop(); }

void Exchanger::stop() {
  if (stop_ < 0) return;
  EXPECT_EQ(::write(stop_, "x", 1), 1);
  ::close(stop_);
  // Cleared before the wait, so that the destructor does not stop the child again if the assertion
  // below returns early.
  stop_ = -1;
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  // 104: an exchange failed; 105: none was made; else setup's status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the exchanges ended with status " << status;
}

namespace {

// The words that run a command in a mount namespace of its own where the
// shell words `mount` (the path is their "$1") have mounted something at
// `path`; empty when this machine allows none, or when the shell words
// `probe` fail there after the mount.
std::vector<std::string> under_own_mount(const std::string& path, const std::string& mount,
                                         const std::string& probe) {
  // Plain unshare needs privileges; the second form gets them by becoming root in a user namespace
  // of its own.
  for (const std::vector<std::string>& unshare : {std::vector<std::string>{"unshare", "-m"},
                                                  std::vector<std::string>{"unshare", "-r", "-m"}}) {
    std::vector<std::string> words = unshare;
    // "mount" is the script's $0 and the path its $1; shift then drops the path, leaving the
    // command in "$@". Private propagation keeps the mount from showing outside the namespace.
    words.insert(words.end(), {"--propagation", "private", "sh", "-c", mount + " && shift && exec \"$@\"", "mount",
                               path});
    std::vector<std::string> probing = words;
    probing.insert(probing.end(), {"sh", "-c", probe, "probe", path});
    // The probe runs in a namespace that ends with it; the returned words make a new one at each
    // use.
    if (base::run_capture(probing, std::chrono::seconds(20)).exit_code == 0) return words;
  }
  return {};
}

}  // namespace

std::vector<std::string> under_read_only_mount(const std::string& path) {
  // The folder is first bound onto itself because only a mount point can be remounted read-only.
  // The probe passes when touch fails.
  return under_own_mount(path, "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"",
                         "! touch \"$1/.probe\" 2>/dev/null");
}

std::vector<std::string> under_small_mount(const std::string& path) {
  // The type check makes sure the probe writes to the new file system and not to the folder
  // beneath it.
  return under_own_mount(path, "mount -t tmpfs -o size=1m,mode=0755 tmpfs \"$1\"",
                         "test \"$(stat -f -c %T \"$1\")\" = tmpfs && touch \"$1/.probe\"");
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the command name, which may itself hold a parenthesis: in "7 (a) b) Z
  // 1" only the last one leads to the Z.
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

ToolServerCalls::ToolServerCalls(std::string bin, const DaemonChild& daemon, const std::string& root)
    : bin_(std::move(bin)),
      env_({{"TAMBERLOW_MEMORY_SOCK", daemon.sock()},
            {"TAMBERLOW_DATA_DIR", daemon.data_root()},
            {"TAMBERLOW_WORKSPACE_ID", "w1"},
            {"CLAUDE_PROJECT_DIR", root},
            {"HOME", home_.path()}}) {}

Json ToolServerCalls::result(const std::string& name, const Json& args) const {
  const Json msg = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", args}}}};
  const base::RunResult r = tamberlow::testing::run_with_env({bin_}, env_, base::dump_compact(msg) + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::optional<Json> reply = base::parse_json(base::strip(r.out));
  EXPECT_TRUE(reply && (*reply)["result"].is_object()) << name << ": " << r.out;
  // The expectations above do not stop the test, so a failed call hands back an empty object.
  return reply && (*reply)["result"].is_object() ? (*reply)["result"] : Json::object();
}

std::string ToolServerCalls::operator()(const std::string& name, const Json& args) const {
  const Json res = result(name, args);
  // A result without the flag counts as an error, so the empty object of a failed run fails here
  // too.
  EXPECT_EQ(res.value("isError", true), false) << name << ": " << res.dump();
  const Json* content = base::find(res, "content");
  return content != nullptr && content->is_array() && !content->empty() ? (*content)[0].value("text", "") : "";
}

}  // namespace tamberlow::recall_daemon::testing
