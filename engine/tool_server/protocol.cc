#include "engine/tool_server/protocol.h"

#include "engine/base/fd_write.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/tool_server/cost_footer.h"
#include "engine/tool_server/daemon_client.h"
#include "engine/tool_server/instructions.h"
#include "engine/tool_server/render.h"
#include "engine/tool_server/standalone.h"
#include "engine/tool_server/tool_catalogue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

namespace tamberlow::tool_server {
namespace {

constexpr std::size_t kReadChunk = 65536;

// What the daemon says of extraction, asked where it decides the
// instructions: with extraction off the agent captures whatever the daemon
// could do. A daemon that does not answer says nothing, and the mode holds.
std::optional<bool> extracts_now(const Caller& caller) {
  if (extraction_mode() == "off") return std::nullopt;
  try {
    return daemon_extracts(caller("ping", Json::object()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json initialize_result(const Caller& caller) {
  return Json{{"protocolVersion", PROTOCOL_VERSION},
              {"capabilities", {{"tools", Json::object()}}},
              {"instructions", _server_instructions(extracts_now(caller))},
              {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}};
}

// A reply that says the call failed: one holding "error", or "ok" false
// (a pin or forget of an id that names no memory). An agent host that keys
// on isError must not read it as done.
bool is_failure(const Json& reply) {
  if (!reply.is_object()) return false;
  const Json* ok = base::find(reply, "ok");
  return reply.contains("error") || (ok != nullptr && ok->is_boolean() && !ok->get<bool>());
}

Json call_tool(const Json& params, const Caller& caller) {
  // A host that sends params, arguments or a name of another shape gets an
  // answer like any other bad call; it must not end the server, and with it
  // the agent's memory for the rest of the session.
  const Json* name_v = base::find(params, "name");
  const std::string name = name_v == nullptr ? "" : base::value_text(*name_v);
  const auto op = name_v == nullptr || name_v->is_string() ? op_for(name) : std::nullopt;
  if (!op) return tool_result("unknown tool: " + name, true);

  const Json* args_v = base::find(params, "arguments");
  Json payload = tool_payload(name, args_v != nullptr && args_v->is_object() ? *args_v : Json::object());
  // "verbose" is the one argument read here rather than by the daemon, and
  // read as the daemon reads its yes-or-no keys: by its truth, a "no" or a
  // "false" would show the raw form.
  if (const Json* verbose = base::find(payload, "verbose"); verbose != nullptr && !verbose->is_null()) {
    const std::optional<bool> flag = base::to_flag(*verbose);
    if (!flag) {
      return tool_result(
          json_text(Json{{"error", "verbose must be true or false, not " + base::dump_compact(*verbose)}}), true);
    }
    payload["verbose"] = *flag;
  }

  try {
    // A monotonic clock: a wall-clock step during the call must not show
    // as a negative or absurd time in the footer.
    const auto start = std::chrono::steady_clock::now();
    const Json reply = caller(*op, payload);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    const bool failed = is_failure(reply);
    std::string text = _render(name, reply, payload);
    const Json* verbose = base::find(payload, "verbose");
    if (kFooterTools().contains(name) && (verbose == nullptr || !base::truthy(*verbose)) && !failed)
      text += _cost_footer(reply, text, ms.count());
    return tool_result(std::move(text), failed);
  } catch (const std::exception& e) {
    // A reply the renderer cannot handle, or a client failure that did not
    // come back as an error map: shown the way the daemon shows its errors.
    return tool_result(json_text(Json{{"error", e.what()}}), true);
  }
}

// Lines of a descriptor, read in large chunks; the last line may lack its
// "\n". Throws std::runtime_error when reading fails.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  bool next(std::string& line) {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        line.assign(buf_, pos_);
        pos_ = buf_.size();
        return true;
      }
      fill();
    }
  }

 private:
  void fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    const std::size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
      if (n >= 0) {
        buf_.resize(old + static_cast<std::size_t>(n));
        if (n == 0) eof_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A host may hand us a non-blocking pipe: wait for it instead.
        pollfd p{fd_, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      const int err = errno;
      buf_.resize(old);
      throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(err));
    }
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// The caller of a run whose standalone start failed: while no daemon
// answers, every call is answered unavailable with the start's reason (the
// probe costs a failed connection, or one ping); once one answers (started
// by hand, say), the calls go to it as usual.
Caller caller_after_failed_start(std::string reason) {
  auto reached = std::make_shared<bool>(false);
  return [reason = std::move(reason), reached](std::string_view op, const Json& payload) {
    if (!*reached) {
      const std::optional<std::string> sock = _sock_path();
      if (!sock || !_answers(*sock)) return unavailable_reply(reason);
      *reached = true;
    }
    return call_server(op, payload);
  };
}

// Says on standard error why no daemon answers, once per cause: a reason is
// written when it differs from the last one written (`told`, the failed
// start's), and an answered call forgets it, so the next outage is told
// again. The host never shows our standard error to the agent; a user reads
// it in the host's log of the server.
Caller telling_why_unavailable(Caller inner, std::string told) {
  auto last = std::make_shared<std::string>(std::move(told));
  return [inner = std::move(inner), last](std::string_view op, const Json& payload) {
    Json reply = inner(op, payload);
    const Json* error = reply.is_object() ? base::find(reply, "error") : nullptr;
    const Json* reason = reply.is_object() ? base::find(reply, "reason") : nullptr;
    const bool unavailable = error != nullptr && error->is_string() &&
                             error->get_ref<const std::string&>() == UNAVAILABLE && reason != nullptr &&
                             reason->is_string();
    if (unavailable) {
      if (reason->get_ref<const std::string&>() != *last) {
        *last = reason->get<std::string>();
        base::log_line(std::string(UNAVAILABLE) + ": " + *last);
      }
    } else {
      last->clear();
    }
    return reply;
  };
}

}  // namespace

Json default_caller(std::string_view op, const Json& payload) { return call_server(op, payload); }

Json tool_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

Json tool_payload(std::string_view name, const Json& args) {
  Json payload = args.is_object() ? args : Json::object();
  if (name == "recall" && payload.contains("context")) {
    Json context = std::move(payload["context"]);
    payload.erase("context");
    payload["query"] = std::move(context);
  }
  // A key the agent sent wins, whatever its value.
  if (auto cap = RENDER_CAP().find(name); cap != RENDER_CAP().end() && !payload.contains("limit"))
    payload["limit"] = cap->second;
  if (!payload.contains("ws")) payload["ws"] = nonempty_env("TAMBERLOW_WORKSPACE_ID").value_or("");
  if (!payload.contains("root")) {
    auto root = nonempty_env("CLAUDE_PROJECT_DIR");
    if (!root) root = working_dir();
    // A working folder removed under us leaves the request without a root
    // rather than ending the server.
    payload["root"] = root.value_or("");
  }
  return payload;
}

Json dispatch(std::string_view method, const Json& params, const Caller& caller) {
  if (method == "initialize") return initialize_result(caller);
  if (method == "notifications/initialized" || method == "initialized") return Json();
  if (method == "tools/list") return Json{{"tools", TOOLS()}};
  if (method == "tools/call") return call_tool(params.is_object() ? params : Json::object(), caller);
  return Json{{UNKNOWN_METHOD_KEY, method}};
}

std::optional<std::string> handle_line(std::string_view line, const Caller& caller) {
  const std::string text = base::strip(line);
  if (text.empty()) return std::nullopt;
  // Anything but an object is skipped like a line that does not parse.
  const auto msg = base::parse_json(text);
  if (!msg || !msg->is_object()) return std::nullopt;

  const Json* method = base::find(*msg, "method");
  const Json* params = base::find(*msg, "params");
  // A method that is not text names no method we have.
  const Json result = method != nullptr && !method->is_string()
                          ? Json{{UNKNOWN_METHOD_KEY, *method}}
                          : dispatch(method != nullptr ? method->get_ref<const std::string&>() : std::string(),
                                     params != nullptr ? *params : Json(), caller);
  if (result.is_null()) return std::nullopt;

  // The call has run all the same: a tool call without an id still reached
  // the daemon.
  const auto id = msg->find("id");
  if (id == msg->end()) return std::nullopt;

  Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
  if (result.is_object() && result.contains(UNKNOWN_METHOD_KEY))
    reply["error"] = Json{{"code", METHOD_NOT_FOUND_CODE}, {"message", METHOD_NOT_FOUND_MESSAGE}};
  else
    reply["result"] = result;
  return base::dump_spaced(reply, base::NonAscii::kEscape) + "\n";
}

int main_program() {
  // A host that stops reading must show up as a failed write, not a signal.
  base::ignore_sigpipe();
  try {
    // Tried once per run: a daemon that does not come up within the start
    // wait would cost every later call the whole wait, and a process each.
    // A failed start leaves the host its tools: their calls say why.
    Caller caller = default_caller;
    std::string told;
    if (nonempty_env(STANDALONE_VAR.data())) {
      StartOutcome start = _ensure_standalone_server();
      if (!start.ok) {
        base::log_line("memory daemon not started: " + start.reason);
        told = start.reason;
        caller = caller_after_failed_start(std::move(start.reason));
      }
    }
    caller = telling_why_unavailable(std::move(caller), std::move(told));
    LineReader in(STDIN_FILENO);
    std::string line;
    while (in.next(line)) {
      const auto reply = handle_line(line, caller);
      if (!reply) continue;
      // One write per reply, straight to the descriptor: nothing waits in a
      // buffer for the host.
      if (!base::write_all(STDOUT_FILENO, reply->data(), reply->size())) {
        base::log_line(std::string("cannot write to standard output: ") + std::strerror(errno));
        return 1;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    base::log_line(e.what());
    return 1;
  }
}

}  // namespace tamberlow::tool_server
