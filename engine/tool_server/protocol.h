// The tool server's protocol side: JSON-RPC 2.0, one message per line on
// standard input, one reply per line on standard output. Nothing is kept
// from one message to the next; every tool call is one daemon request.
#pragma once

#include "engine/base/value.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::tool_server {

using base::Json;

inline constexpr std::string_view SERVER_NAME = "tamberlow-memory";
inline constexpr std::string_view SERVER_VERSION = "0.1.0";
// The only JSON-RPC error this server ever answers with.
inline constexpr int METHOD_NOT_FOUND_CODE = -32601;
inline constexpr std::string_view METHOD_NOT_FOUND_MESSAGE = "method not found";
// Key of the map dispatch returns for a method it does not handle.
inline constexpr std::string_view UNKNOWN_METHOD_KEY = "_unknown_method";

// Sends one op with its payload to the daemon and returns the reply.
using Caller = std::function<Json(std::string_view op, const Json& payload)>;

// The daemon client with its own time-outs (60 s, 600 s for "ask").
Json default_caller(std::string_view op, const Json& payload);

// {"content": [{"type": "text", "text": text}], "isError": is_error}.
Json tool_result(std::string text, bool is_error);

// Handles one method call: a result object, null for the "initialized"
// notifications, or {"_unknown_method": method} for anything else. Params
// that are not an object count as none. "initialize" asks the daemon
// through `caller` (op "ping") whether it extracts, unless extraction is
// off, to choose the instructions' tail.
Json dispatch(std::string_view method, const Json& params, const Caller& caller = default_caller);

// The request a tool call sends: a copy of `args` with recall's "context"
// moved to "query" and the defaults "limit", "ws" and "root" added where
// the agent gave none.
Json tool_payload(std::string_view name, const Json& args);

// One input line in, the reply line out (with its "\n"), or nullopt when
// nothing is to be written: a blank or unparseable line, a message that is
// not an object, a notification, or a message without an "id".
std::optional<std::string> handle_line(std::string_view line, const Caller& caller = default_caller);

// The program: the optional standalone daemon start, then the read loop
// until standard input ends. A failed start ends nothing: each tool call
// is answered {"error": "memory server unavailable", "reason": <why>} until
// a daemon answers. Why no daemon answers is written to standard error once
// per cause. Returns the exit status: 0 at end of input, 1 when
// standard input cannot be read or standard output cannot be written.
int main_program();

}  // namespace tamberlow::tool_server
