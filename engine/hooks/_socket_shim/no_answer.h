// Why a client got no answer from the daemon, in words for its user: the
// socket it tried, what stood in the way (no socket file, nothing listening,
// no reply in time, a socket of another user, a closed connection) and the
// next step. The tool server puts the sentence in its unavailable reply and
// its log, the hooks in their own log, so every client says the same thing
// of the same fault.
#pragma once

#include "engine/hooks/_socket_shim/socket_shim.h"

#include <string>
#include <string_view>

namespace tamberlow::socket_shim {

// How a user gets a daemon running; a client that can start one itself
// passes a longer step.
inline constexpr std::string_view START_DAEMON_STEP =
    "start it with `bash scripts/start-daemon <build folder>` or `bash scripts/run`";

// Nothing at `sock`: no daemon runs there.
std::string no_socket_reason(const std::string& sock, std::string_view start_step = START_DAEMON_STEP);

// The exchange with the daemon at `sock` failed with `e` (connecting,
// sending or receiving), `timeout` being the seconds the client waited.
std::string no_answer_reason(const std::string& sock, const OsError& e, double timeout,
                             std::string_view start_step = START_DAEMON_STEP);

}  // namespace tamberlow::socket_shim
