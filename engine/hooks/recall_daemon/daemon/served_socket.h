// A daemon started on a socket that another daemon already serves (one a
// tool server started, say, when the user runs `bash scripts/run`) cannot
// listen there. It says so in words that tell the user what is running and
// what to do: the daemon that serves keeps serving, takes up model files
// that come to exist where its variables point, and is stopped by its
// process id or the "shutdown" op when a restart is wanted.
#pragma once

#include <optional>
#include <string>

namespace tamberlow::recall_daemon {

// How long the daemon at the socket gets to answer a ping.
inline constexpr double SERVED_SOCKET_PING_SEC = 5.0;

// The words for a start that found `sock` served: nullopt when no memory
// daemon answers a ping there (the socket is stale, another kind of
// server, or another user's daemon, which answers this user nothing).
std::optional<std::string> served_socket_problem(const std::string& sock);

}  // namespace tamberlow::recall_daemon
