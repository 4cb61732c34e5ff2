/*
 * Finds out whether a memory daemon answers on a socket and, if so, words the message for a start
 * that cannot listen there. It sends one ping, takes an object under "status" as proof, and builds
 * the text from the socket path and the peer's process id, when known.
 */
#include "engine/hooks/recall_daemon/daemon/served_socket.h"

#include "engine/base/value.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"

#include <fmt/format.h>

namespace tamberlow::recall_daemon {

namespace ss = socket_shim;

std::optional<std::string> served_socket_problem(const std::string& sock) {
  std::optional<pid_t> pid;
  try {
    ss::TransportConnection conn = ss::connect(sock, SERVED_SOCKET_PING_SEC);
    pid = conn.peer_pid();
    conn.sendall(ss::request_line(base::Json{{"op", "ping"}}));
    const std::string line = ss::read_until_newline(conn, ss::REPLY_CAP, SERVED_SOCKET_PING_SEC);
    const base::Json reply = ss::parse_reply(line, ss::ReplyParse::kFirstLine);
    conn.close();
    // Only a memory daemon answers a ping with its status.
    const base::Json* status = base::find(reply, "status");
    if (status == nullptr || !status->is_object()) return std::nullopt;
  } catch (const std::exception&) {
    // A failed connect, send, read or parse all count as no daemon, so the caller is left to
    // report its own listen error.
    return std::nullopt;
  }
  const std::string who = pid ? fmt::format(" (process {})", *pid) : std::string();
  // The doubled braces come out single, since this text passes through fmt; the plain string below
  // needs none doubled. Process 4321 gives `kill 4321` as the first choice.
  const std::string stop = pid ? fmt::format("`kill {}`, or {{\"op\": \"shutdown\"}} on its socket", *pid)
                               : std::string("{\"op\": \"shutdown\"} on its socket, or SIGTERM to its process");
  return fmt::format(
      "a memory daemon already serves {}{} and goes on serving it. It takes up by itself, within seconds or at "
      "its next use, a model server program or model file that comes to exist where its own variables name it "
      "(TAMBERLOW_LLM_BIN, TAMBERLOW_EMBED_GGUF and the other model files, or a reader in the models folder); it "
      "keeps the variables and the build it was started with. To start it anew with this start's, stop it ({}) "
      "and start again",
      sock, who, stop);
}

}  // namespace tamberlow::recall_daemon
