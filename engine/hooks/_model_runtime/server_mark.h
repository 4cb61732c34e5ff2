// The mark every model server a daemon starts carries in its environment,
// naming the daemon and the server: whatever the server's program makes
// inherits it, in the server's process group or out of it (a wrapper that
// starts the server in a session of its own, a server that detaches), so
// all of it is found and ended with the server, by its daemon or, once
// that daemon is gone, by the next one on the data root. Only processes of
// this process's user are looked at (their environment as /proc shows it):
// a mark another user's process carries is never signalled.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::model_runtime {

inline constexpr std::string_view SERVER_MARK_VAR = "TAMBERLOW_MODEL_SERVER";

// A mark for the next server this process starts: "<pid>.<start ticks>.<n>",
// this process named for good by its pid and start, and n counting its
// servers. Empty when this process's start cannot be read.
std::string new_server_mark();

// Sends `sig` to every process of this user that carries the mark `mark`;
// SIGKILL again to what appears meanwhile (a child made between the look
// and the signal), a few rounds at most. How many were signalled.
int signal_marked(const std::string& mark, int sig);

// A daemon named for good: its pid and start ticks.
using DaemonId = std::pair<long long, unsigned long long>;

// SIGKILL to every process of this user that carries a mark of one of the
// daemons `daemons` (dead ones: what their servers left), found in one
// look however many they are. How many were signalled.
int end_marked_servers_of(const std::vector<DaemonId>& daemons);

}  // namespace tamberlow::model_runtime
