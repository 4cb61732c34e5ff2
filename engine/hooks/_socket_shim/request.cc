#include "engine/hooks/_socket_shim/request.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"

#include <cerrno>
#include <chrono>

namespace tamberlow::socket_shim {

namespace {

// Closes on every way out; a failing close changes nothing for the caller.
struct CloseOnExit {
  TransportConnection& conn;
  ~CloseOnExit() { conn.close(); }
};

}  // namespace

std::string request_line(const base::Json& req) {
  return base::dump_spaced(req, base::NonAscii::kEscape) + "\n";
}

namespace {

// The request line, refused when the daemon would not read it whole.
std::string sendable_line(const base::Json& req) {
  std::string line = request_line(req);
  if (line.size() > REQUEST_CAP) {
    throw RequestError("request too large: " + std::to_string(line.size()) + " bytes, over the daemon's limit of " +
                       std::to_string(REQUEST_CAP) + " bytes");
  }
  return line;
}

}  // namespace

namespace {

// Receives chunks until a "\n" has come, `cap` bytes have, or the peer sends
// nothing more; `before_recv` runs before each receive. Only the bytes of
// each new chunk are searched, so a long line costs its length once rather
// than once per chunk. With `peer_closed` (the peer is known to have closed)
// a reset after some bytes ends the read as the close does: it comes only
// once every byte sent before it has been read.
template <typename BeforeRecv>
std::string receive_line(TransportConnection& conn, std::size_t cap, BeforeRecv before_recv,
                         bool peer_closed = false) {
  std::string buf;
  while (buf.size() < cap) {
    before_recv();
    std::string chunk;
    try {
      chunk = conn.recv(RECV_SIZE);
    } catch (const OsError& e) {
      if (peer_closed && e.code() == ECONNRESET && !buf.empty()) break;
      throw;
    }
    if (chunk.empty()) break;
    buf += chunk;
    if (chunk.find('\n') != std::string::npos) break;
  }
  return buf;
}

}  // namespace

std::string read_until_newline(TransportConnection& conn, std::size_t cap) {
  return receive_line(conn, cap, [] {});
}

std::string read_until_newline(TransportConnection& conn, std::size_t cap, double total_sec) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total_sec));
  const std::optional<double> own = conn.gettimeout();
  std::string buf = receive_line(conn, cap, [&] {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (!(left > 0)) throw OsError(ETIMEDOUT, "timed out");
    conn.settimeout(left);
  });
  conn.settimeout(own);
  return buf;
}

void refuse_cut_at_cap(std::string_view buffer, std::size_t cap) {
  if (buffer.size() >= cap && buffer.find('\n') == std::string_view::npos) {
    throw ReplyError("reply too large: over " + std::to_string(cap) + " bytes");
  }
}

base::Json parse_reply(std::string_view buffer, ReplyParse mode) {
  std::string text;
  if (mode == ReplyParse::kWholeBuffer) {
    if (!base::is_valid_utf8(buffer)) throw ReplyError("not valid UTF-8");
    text = base::strip(buffer);
    if (text.empty()) return base::Json::object();
  } else {
    text = base::sanitize_utf8(buffer.substr(0, buffer.find('\n')));
  }
  // Depth-limited: whatever reads the value later may recurse per level.
  std::optional<base::Json> v = base::parse_json(text);
  if (!v) throw ReplyError("not valid JSON");
  return *std::move(v);
}

namespace {

// Sends `line`, or reads the answer of a daemon that gave it and closed
// before it had read the whole line (a line it refused, a sender past its
// deadline): the send then fails with a broken pipe or a reset while the
// answer waits in our receive buffer. True when the line went out whole;
// false with `answer` holding what the daemon sent; the send's failure
// when it sent nothing.
bool send_or_read_answer(TransportConnection& conn, const std::string& line, std::size_t cap, std::string& answer) {
  try {
    conn.sendall(line);
    return true;
  } catch (const OsError& e) {
    if (e.code() != EPIPE && e.code() != ECONNRESET) throw;
    try {
      answer = receive_line(conn, cap, [] {}, /*peer_closed=*/true);
    } catch (const OsError&) {
      answer.clear();
    }
    if (answer.empty()) throw;
    return false;
  }
}

}  // namespace

base::Json call(const std::string& sock_path, const base::Json& req, double timeout, const CallOptions& opts) {
  std::string line = sendable_line(req);
  TransportConnection conn = connect(sock_path, timeout);
  std::string buf;
  {
    CloseOnExit closer{conn};
    const bool sent = send_or_read_answer(conn, line, opts.cap, buf);
    if (sent) buf = read_until_newline(conn, opts.cap);
    refuse_cut_at_cap(buf, opts.cap);
    if (opts.whole_line && !buf.empty() && buf.find('\n') == std::string::npos) {
      throw ReplyError("reply cut short after " + std::to_string(buf.size()) + " bytes");
    }
    if (opts.until_close && sent) {
      while (!conn.recv(RECV_SIZE).empty()) {
      }
    }
  }
  return parse_reply(buf, opts.parse);
}

void send_only(const std::string& sock_path, const base::Json& req, double timeout) {
  std::string line = sendable_line(req);
  TransportConnection conn = connect(sock_path, timeout);
  CloseOnExit closer{conn};
  conn.sendall(line);
  try {
    conn.shutdown(SHUT_WR);
  } catch (const OsError&) {
    // The daemon may already have the whole line and be gone.
  }
}

}  // namespace tamberlow::socket_shim
