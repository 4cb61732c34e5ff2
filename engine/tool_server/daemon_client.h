// The tool server's side of the daemon socket: one new connection per tool
// call, one request line out, one reply back as a value. Every failure on
// that road comes back as a reply map with an "error" key, so the caller
// always has something to render.
#pragma once

#include "engine/base/value.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::tool_server {

using base::Json;

inline constexpr double DEFAULT_TIMEOUT = 60.0;
// "ask" runs a reader model over deep retrieval and may take minutes.
inline constexpr double ASK_TIMEOUT = 600.0;
// "ping" is asked as the host starts us, before it gets its tools: a daemon
// that lives answers at once, and one that does not must not hold the
// host's start for a minute.
inline constexpr double PING_TIMEOUT = 5.0;
inline constexpr std::size_t REPLY_CAP = 8000000;
inline constexpr std::string_view UNAVAILABLE = "memory server unavailable";
// The variable that makes the server start a daemon when none answers.
inline constexpr std::string_view STANDALONE_VAR = "TAMBERLOW_STANDALONE";

// The variable's value when it is set and not empty.
std::optional<std::string> nonempty_env(const char* name);

// The process's working directory; nullopt when it cannot be read (it was
// removed, say).
std::optional<std::string> working_dir();

// The daemon socket path: TAMBERLOW_MEMORY_SOCK when non-empty, else the
// state directory's socket for the project folder (CLAUDE_PROJECT_DIR when
// non-empty, else the working directory). nullopt when it cannot be worked
// out. Resolved afresh on every call.
std::optional<std::string> _sock_path();

// The time-out for one call: the caller's when given, else 600 s for "ask",
// 5 s for "ping" and 60 s for every other op.
double call_timeout(std::string_view op, std::optional<double> timeout);

// {"error": "memory server unavailable", "reason": reason}: no daemon
// answered, and `reason` says why and what to do.
Json unavailable_reply(std::string reason);

// Sends `payload` with "op" set to `op` (replacing any "op" in place; the
// caller's map is not changed) and returns the parsed reply. No answer (no
// socket file, which is not tried; nothing listening; no reply in time; a
// closed connection; a working folder that is gone while the call's root or
// the socket path depends on it): an unavailable_reply naming the socket,
// the cause and the next step (socket_shim/no_answer.h). A request too large
// for the daemon (refused before sending), a reply cut short or that cannot
// be parsed: {"error": <its text>}. A daemon that closes without a byte:
// {}. A payload that is not a map sends the op alone (the protocol loop
// always passes a map).
Json call_server(std::string_view op, const Json& payload, std::optional<double> timeout = std::nullopt);

}  // namespace tamberlow::tool_server
