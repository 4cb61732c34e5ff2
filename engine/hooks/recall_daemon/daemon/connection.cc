#include "engine/hooks/recall_daemon/daemon/connection.h"

#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/threads.h"
#include "engine/hooks/_socket_shim/request.h"

#include <sys/socket.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tamberlow::recall_daemon {

namespace ss = socket_shim;

Json decode_request(std::string_view buffer) {
  Json req = ss::parse_reply(buffer, ss::ReplyParse::kWholeBuffer);
  if (!req.is_object()) throw std::runtime_error("request is not a JSON object");
  return req;
}

std::string reply_line(const Json& reply) { return base::dump_spaced(reply, base::NonAscii::kKeep) + "\n"; }

void _watch_disconnect(ss::TransportConnection c, CancelEvent& ev) {
  try {
    c.settimeout(std::nullopt);
    while (!c.recv(1).empty()) {
    }
  } catch (const ss::OsError&) {
    // A failed receive is a hang-up too.
  }
  ev.set();
}

void _handle_conn(ss::TransportConnection conn, MemoryEngine& engine) {
  Json reply;
  std::thread watcher;
  try {
    conn.settimeout(CONN_TIMEOUT_SEC);
    const std::string buffer = ss::read_until_newline(conn, REQUEST_CAP);
    const Json req = decode_request(buffer);
    std::shared_ptr<CancelEvent> cancel;
    const Json* op = base::find(req, "op");
    if (op != nullptr && op->is_string() && op->get_ref<const std::string&>() == "ask") {
      cancel = std::make_shared<CancelEvent>();
      watcher = base::guarded_thread("watch-disconnect", [conn, cancel] { _watch_disconnect(conn, *cancel); });
    }
    reply = route(engine, req, cancel);
  } catch (const std::exception& e) {
    reply = Json{{"error", e.what()}};
  } catch (...) {
    reply = Json{{"error", "unknown failure"}};
  }

  std::string line;
  try {
    line = reply_line(reply);
  } catch (const std::exception& e) {
    base::logf("cannot write a reply: {}", e.what());
  }
  if (!line.empty()) {
    try {
      conn.sendall(line);
    } catch (const ss::OsError&) {
      // The client is gone or stopped reading; nothing more to do for it.
    }
  }
  if (watcher.joinable()) {
    // Wake the watcher's receive and wait for it to leave, so it never
    // receives from a connection that later reuses this descriptor.
    try {
      conn.shutdown(SHUT_RD);
    } catch (const ss::OsError&) {
      conn.close();  // close wakes a blocked receive as well
    }
    watcher.join();
  }
  conn.close();
}

}  // namespace tamberlow::recall_daemon
