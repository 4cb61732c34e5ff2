// One connection, one request, one reply: the daemon side of the socket
// protocol. The request is one JSON object read up to its "\n" (or until
// the client shuts down its sending side, or the size cap); the reply is one
// line of JSON with non-ASCII characters written as they are. Every failure
// on the way becomes {"error": <message>}, and the connection is closed on
// every path.
#pragma once

#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/recall_daemon/daemon/activity.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/daemon/work_queue.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// Bounds the reading of the whole request.
inline constexpr double CONN_TIMEOUT_SEC = 2.0;
// A reply is given CONN_TIMEOUT_SEC and a second more for each of these
// many bytes to be read: a client that pauses while it reads a long reply
// still gets it whole, and one that stopped reading holds its thread for a
// bounded time. A reply cut at that bound is logged.
inline constexpr double REPLY_MIN_BYTES_PER_SEC = 256 * 1024;

// Test seams: the connection time-out and the reply's bytes per second that
// this process's connections use from their next read or send on (nullopt
// restores CONN_TIMEOUT_SEC, REPLY_MIN_BYTES_PER_SEC), so a test of what a
// time-out does can leave a loaded machine ample time to move the bytes.
void set_conn_timeout_for_test(std::optional<double> seconds);
void set_reply_rate_for_test(std::optional<double> bytes_per_sec);
// Test seam: called with each reply line just before it is sent (null
// removes it), so that a test can hold a reply until its client has gone.
void set_reply_seam_for_test(std::function<void(const std::string& line)> seam);
// The longest request line, its "\n" included (the clients' limit too): a
// longer one is answered REQUEST_TOO_LARGE, however the receives cut it (a
// rest still coming is read and dropped first, within CONN_TIMEOUT_SEC, so
// the client sees the answer).
inline constexpr std::size_t REQUEST_CAP = socket_shim::REQUEST_CAP;
inline constexpr std::string_view REQUEST_TOO_LARGE = "request too large: over the limit of 4000000 bytes";
static_assert(REQUEST_CAP == 4000000, "REQUEST_TOO_LARGE names the cap");

// Members one object of a request may have, far above any real request.
inline constexpr std::size_t REQUEST_MEMBERS_CAP = 10000;

// The request in a received buffer: strict UTF-8, white space stripped, an
// empty text as {}, the whole buffer parsed (a second line spoils it).
// Throws std::runtime_error when it is not a JSON object, or when one of its
// objects has more than REQUEST_MEMBERS_CAP members (checked in time linear
// in the buffer, before parsing).
Json decode_request(std::string_view buffer);

// The reply line: JSON with ", " and ": " separators, non-ASCII written as
// UTF-8, then "\n". Invalid UTF-8 inside the reply (a request's bytes echoed
// in a message) is written as U+FFFD, so writing never fails on it.
std::string reply_line(const Json& reply);

// Serves the connection's one request and closes it. `hold` counts the
// connection as served until its reply is written, `reading` as reading its
// request until it is read. For "ask" a disconnect watcher runs beside the
// router; it is woken and joined before the connection is closed. The
// request's traces (PendingTraces) are written once its whole reply is
// handed to the client, and dropped when it is not (the client had gone or
// stopped reading, a stop answered first). The later requests that read
// the same folders wait for them (route), so a slow reader of a long reply
// holds its own project's requests for at most the reply's time-out, and
// no other project's; what follows the traces (caches taking them in) runs
// once the connection is closed and `hold` let go, waited for by no one.
// An "extract" is served on the calling thread up
// to its arrival part; its model work then waits in `queue`, whose worker
// answers and closes (when the queue is full, the request is answered at
// once with the queue's refusal). Until its reply is written the
// connection is one answer_unanswered_connections may answer.
void _handle_conn(socket_shim::TransportConnection conn, MemoryEngine& engine, ActivityHold hold = {},
                  ActivityHold reading = {}, WorkQueue& queue = extract_queue());

// The answer of a connection the daemon will not serve because it is
// stopping.
inline constexpr std::string_view DAEMON_STOPPING = "the daemon is stopping";
// What a stop gives each unanswered connection to take that answer.
inline constexpr double STOPPING_REPLY_SEC = 0.2;

// A connection taken from the listen queue once the stop has begun: reads
// its request (within CONN_TIMEOUT_SEC) and answers
// {"error": DAEMON_STOPPING}, then closes it.
void _answer_stopping(socket_shim::TransportConnection conn);

// Answers {"error": DAEMON_STOPPING} on every connection of the process
// whose reply is not written yet and not being written, for a stop that
// ends the process before their requests are done. Their own replies, if
// they come after it, are not written.
void answer_unanswered_connections();

// Receives and discards until the client closes or shuts down its sending
// side (or a receive fails), then sets `ev`. Switches the connection to
// receives without a time-out first.
void _watch_disconnect(socket_shim::TransportConnection c, CancelEvent& ev);

}  // namespace tamberlow::recall_daemon
