// Why a client got no answer from the daemon, in words for its user: the
// socket it tried, what stood in the way (no socket file, nothing listening,
// no reply in time, a socket of another user, a closed connection) and the
// next step. The tool server puts the sentence in its unavailable reply and
// its log, the hooks in their own log, so every client says the same thing
// of the same fault.
#pragma once

#include "engine/hooks/_socket_shim/socket_shim.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::socket_shim {

// How a user gets a daemon running; a client that can start one itself
// passes a longer step.
inline constexpr std::string_view START_DAEMON_STEP =
    "start it with `bash scripts/start-daemon <build folder>` or `bash scripts/run`";

// Nothing at `sock`: no daemon runs there.
std::string no_socket_reason(const std::string& sock, std::string_view start_step = START_DAEMON_STEP);

// The look before a connection: why `sock` cannot be reached, with nothing
// tried on it yet: no file there (no daemon runs there), or a folder on its
// way that this user may not enter (another user's daemon, named by the
// folder's owner); nullopt when something is there for the connection to
// meet.
std::optional<std::string> unreachable_socket_reason(const std::string& sock,
                                                     std::string_view start_step = START_DAEMON_STEP);

// The exchange with the daemon at `sock` failed with `e` (connecting,
// sending or receiving), `timeout` being the seconds the client waited.
std::string no_answer_reason(const std::string& sock, const OsError& e, double timeout,
                             std::string_view start_step = START_DAEMON_STEP);

}  // namespace tamberlow::socket_shim
