#include "engine/tool_server/daemon_client.h"

#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_statedir/statedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

namespace tamberlow::tool_server {
namespace {

// Anything at the path counts, links followed: a stale socket file is left
// for the connection attempt to report.
bool something_at(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Json error_reply(std::string_view message) { return Json{{"error", message}}; }

}  // namespace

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
  return op == "ask" ? ASK_TIMEOUT : DEFAULT_TIMEOUT;
}

Json call_server(std::string_view op, const Json& payload, std::optional<double> timeout) {
  const auto path = _sock_path();
  if (!path || path->empty() || !something_at(*path)) return error_reply(UNAVAILABLE);

  // A copy, so the caller's payload keeps its own "op" (if any); assigning
  // to an existing key keeps its place in the key order.
  Json req = payload.is_object() ? payload : Json::object();
  req["op"] = op;

  socket_shim::CallOptions opts;
  opts.cap = REPLY_CAP;
  opts.parse = socket_shim::ReplyParse::kWholeBuffer;
  opts.whole_line = true;
  try {
    return socket_shim::call(*path, req, call_timeout(op, timeout), opts);
  } catch (const socket_shim::OsError& e) {
    return error_reply(e.what());
  } catch (const socket_shim::ReplyError& e) {
    return error_reply(e.what());
  } catch (const socket_shim::RequestError& e) {
    return error_reply(e.what());
  }
}

}  // namespace tamberlow::tool_server
