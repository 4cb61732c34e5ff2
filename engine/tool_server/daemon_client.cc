#include "engine/tool_server/daemon_client.h"

#include "engine/hooks/_socket_shim/no_answer.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/base/value.h"
#include "engine/hooks/_statedir/statedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <vector>

namespace tamberlow::tool_server {
namespace {

Json error_reply(std::string_view message) { return Json{{"error", message}}; }

// A tool server can start a daemon itself; a user is told how.
const std::string& start_step() {
  static const std::string step = std::string(socket_shim::START_DAEMON_STEP) + ", or set " +
                                  std::string(STANDALONE_VAR) +
                                  "=1 in the tool server's environment to have it start one";
  return step;
}

// The working folder as the kernel still names it once it was removed
// ("/x (deleted)" in /proc), "" when even that is not known.
std::string removed_working_folder() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/cwd", ec).string();
  if (ec) return "";
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Calls that take their project from the working folder cannot be made
// once it is gone: they would reach no project, or the wrong memory.
std::optional<std::string> lost_working_folder() {
  if (nonempty_env("CLAUDE_PROJECT_DIR") || working_dir()) return std::nullopt;
  const std::string folder = removed_working_folder();
  return "the tool server's working folder" + (folder.empty() ? std::string() : " " + folder) +
         " has been removed, so it cannot tell which project a call is for \u2014 start the agent host "
         "again in the project's folder, or set CLAUDE_PROJECT_DIR to the project in the tool server's environment";
}

}  // namespace

Json unavailable_reply(std::string reason) { return Json{{"error", UNAVAILABLE}, {"reason", std::move(reason)}}; }

std::optional<std::string> nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> working_dir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;  // e.g. the folder was removed
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::optional<std::string> _sock_path() {
  if (auto sock = nonempty_env("TAMBERLOW_MEMORY_SOCK")) return sock;
  try {
    auto cwd = nonempty_env("CLAUDE_PROJECT_DIR");
    if (!cwd) cwd = working_dir();
    if (!cwd) return std::nullopt;
    return statedir::memory_sock(std::nullopt, cwd);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double call_timeout(std::string_view op, std::optional<double> timeout) {
  if (timeout) return *timeout;
  if (op == "ask") return ASK_TIMEOUT;
  return op == "ping" ? PING_TIMEOUT : DEFAULT_TIMEOUT;
}

Json call_server(std::string_view op, const Json& payload, std::optional<double> timeout) {
  // The project of a call whose root came from a working folder that has
  // gone: "" (see tool_payload).
  const Json* root = payload.is_object() ? base::find(payload, "root") : nullptr;
  const bool no_root = root == nullptr || (root->is_string() && root->get_ref<const std::string&>().empty());
  const auto path = _sock_path();
  if (no_root || !path) {
    if (std::optional<std::string> why = lost_working_folder()) return unavailable_reply(std::move(*why));
  }
  if (!path || path->empty()) {
    return unavailable_reply("the daemon socket's path cannot be worked out \u2014 set TAMBERLOW_MEMORY_SOCK to it");
  }
  // Anything at the path counts, links followed: a stale socket file is
  // left for the connection attempt to report.
  if (std::optional<std::string> why = socket_shim::unreachable_socket_reason(*path, start_step())) {
    return unavailable_reply(std::move(*why));
  }

  // A copy, so the caller's payload keeps its own "op" (if any); assigning
  // to an existing key keeps its place in the key order.
  Json req = payload.is_object() ? payload : Json::object();
  req["op"] = op;

  socket_shim::CallOptions opts;
  opts.cap = REPLY_CAP;
  opts.parse = socket_shim::ReplyParse::kWholeBuffer;
  opts.whole_line = true;
  const double wait = call_timeout(op, timeout);
  try {
    return socket_shim::call(*path, req, wait, opts);
  } catch (const socket_shim::OsError& e) {
    return unavailable_reply(socket_shim::no_answer_reason(*path, e, wait, start_step()));
  } catch (const socket_shim::ReplyError& e) {
    return error_reply(e.what());
  } catch (const socket_shim::RequestError& e) {
    return error_reply(e.what());
  }
}

}  // namespace tamberlow::tool_server
