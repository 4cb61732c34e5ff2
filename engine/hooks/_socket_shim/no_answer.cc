#include "engine/hooks/_socket_shim/no_answer.h"

#include <fmt/format.h>

#include <cerrno>

namespace tamberlow::socket_shim {

std::string no_socket_reason(const std::string& sock, std::string_view start_step) {
  return fmt::format("no daemon socket at {}: no memory daemon runs there \u2014 {}", sock, start_step);
}

std::string no_answer_reason(const std::string& sock, const OsError& e, double timeout, std::string_view start_step) {
  switch (e.code()) {
    case ENOENT:
      // Gone between the look and the connection: a daemon that stopped.
      return no_socket_reason(sock, start_step);
    case ECONNREFUSED:
      return fmt::format(
          "nothing listens on the daemon socket {} ({}): no memory daemon runs there, and a daemon that ended "
          "can leave its socket file behind \u2014 {}",
          sock, e.what(), start_step);
    case ETIMEDOUT:
      return fmt::format(
          "the memory daemon at {} did not answer within {:g} s: it is busy or stuck \u2014 try again, and if "
          "it keeps happening, read the daemon's log and restart it",
          sock, timeout);
    case EACCES:
    case EPERM:
      return fmt::format(
          "cannot use the daemon socket {}: {} \u2014 start a daemon of your own on a socket of your own "
          "(TAMBERLOW_MEMORY_SOCK)",
          sock, e.what());
    case ECONNRESET:
    case EPIPE:
      return fmt::format(
          "the memory daemon at {} closed the connection without an answer ({}): it may have stopped \u2014 "
          "read its log, and if it no longer runs, {}",
          sock, e.what(), start_step);
    default:
      return fmt::format("cannot reach the memory daemon at {}: {} \u2014 read the daemon's log, and if none runs, {}",
                         sock, e.what(), start_step);
  }
}

}  // namespace tamberlow::socket_shim
