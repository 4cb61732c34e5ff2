// Client side of the daemon socket protocol: one connection per request,
// the request as one JSON line, the reply read up to its first "\n".
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_socket_shim/socket_shim.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlow::socket_shim {

inline constexpr std::size_t RECV_SIZE = 65536;
inline constexpr std::size_t REPLY_CAP = 4000000;
// The longest request line the daemon serves, its "\n" included; the
// clients refuse to send a longer one.
inline constexpr std::size_t REQUEST_CAP = 4000000;

// A reply (or, in the daemon, a request) that arrived but cannot be read
// (bad UTF-8, bad JSON). Transport failures are OsError.
class ReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that cannot be sent as it is: its line is longer than the
// daemon reads (REQUEST_CAP).
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a reply buffer becomes a value.
enum class ReplyParse {
  // Strict UTF-8, the whole buffer with white space stripped; empty reads as
  // {}. Anything after the reply line makes it fail. (The daemon reads its
  // requests the same way.)
  kWholeBuffer,
  // Invalid UTF-8 replaced, only the text before the first "\n"; empty fails.
  kFirstLine,
};

struct CallOptions {
  std::size_t cap = REPLY_CAP;  // stop reading once the buffer holds this much
  ReplyParse parse = ReplyParse::kWholeBuffer;
  // Read on after the reply line until the peer closes (bytes after the line
  // are dropped). The daemon closes a connection only once everything its
  // request leaves on disk is written, so a caller that reads those files
  // itself right after the call sees them.
  bool until_close = false;
  // A reply that ends before its "\n" (the daemon stopped sending it)
  // fails with a ReplyError saying so, rather than being parsed from what
  // came. One cut at `cap` always does (refuse_cut_at_cap).
  bool whole_line = false;
};

// The request as clients write it: ", " and ": " separators, non-ASCII as
// \u escapes, then "\n". Never contains a raw newline.
std::string request_line(const base::Json& req);

// Receives RECV_SIZE chunks until the buffer holds a "\n", holds `cap` bytes
// or more, or the peer sends nothing more. Bytes after the first "\n" that
// came in the same receive stay in the buffer.
std::string read_until_newline(TransportConnection& conn, std::size_t cap);
// The same within `total_sec` for the whole read, however the bytes trickle
// in: past it an OsError "timed out". The connection's own time-out is
// restored afterwards.
std::string read_until_newline(TransportConnection& conn, std::size_t cap, double total_sec);

// Throws ReplyError "reply too large: over <cap> bytes" when reading
// `buffer` stopped at `cap` before its line ended: it holds only the head
// of the reply, which must not be taken for a reply that is bad UTF-8 or
// bad JSON.
void refuse_cut_at_cap(std::string_view buffer, std::size_t cap);

// Throws ReplyError when the buffer cannot be read as JSON (nesting deeper
// than base::parse_json allows included).
base::Json parse_reply(std::string_view buffer, ReplyParse mode);

// One exchange: connect with `timeout` (it bounds every send and receive),
// send the line, read the reply, close. A daemon that answers and closes
// before it has read the whole line (a refusal) is read as that answer.
// OsError on transport failures, ReplyError on an unreadable reply,
// RequestError (before connecting) for a line over REQUEST_CAP.
base::Json call(const std::string& sock_path, const base::Json& req, double timeout, const CallOptions& opts = {});

// Fire-and-forget: connect, send the line, shut down the sending side (its
// failure ignored) and close without reading. OsError when the request could
// not be handed over, RequestError as for call.
void send_only(const std::string& sock_path, const base::Json& req, double timeout);

}  // namespace tamberlow::socket_shim
