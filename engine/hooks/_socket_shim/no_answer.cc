/*
 * Turns a failure to reach the daemon socket into one sentence that ends in a next step. A look
 * with stat before connecting and the error of a failed exchange share their wording: a missing
 * path, or an errno the look has no words for, is passed on to the functions used after an
 * exchange. Where no daemon serves the socket, the advice to start one gives way to whatever would
 * stop that start.
 */
#include "engine/hooks/_socket_shim/no_answer.h"

#include "engine/hooks/_socket_shim/daemon_files.h"
#include "engine/hooks/_socket_shim/socket_folder.h"
#include "engine/hooks/_statedir/statedir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamberlow::socket_shim {

namespace {

constexpr std::string_view kOwnDaemonStep =
    "start a daemon of your own on a socket of your own (TAMBERLOW_MEMORY_SOCK)";

// " (it is root's)" for a socket file of another user, else "".
std::string socket_owner_note(const std::string& sock) {
  // lstat describes the entry itself, so a link is reported by its own owner. If the entry cannot
  // be read, the note is dropped and the sentence still stands.
  struct stat st {};
  if (::lstat(sock.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return "";
  return fmt::format(" (it is {}'s)", user_called(st.st_uid));
}

// The step for a socket no daemon serves: starting one, or first what
// would have that start stop at once, in the words of its stop line.
std::string start_or_mend(const std::string& sock, std::string_view start_step) {
  // Both results continue the caller's sentence after a space, so they open with "and" or a dash.
  if (const std::optional<std::string> why = daemon_start_problem(sock, statedir::tamberlow_data_root())) {
    return "and none of yours can start there: " + *why;
  }
  return fmt::format("\u2014 {}", start_step);
}

}  // namespace

std::string no_socket_reason(const std::string& sock, std::string_view start_step) {
  return fmt::format("no daemon socket at {}: no memory daemon runs there {}", sock, start_or_mend(sock, start_step));
}

std::optional<std::string> unreachable_socket_reason(const std::string& sock, std::string_view start_step) {
  struct stat st {};
  if (::stat(sock.c_str(), &st) == 0) return std::nullopt;
  // Saved at once, because later calls may overwrite errno.
  const int err = errno;
  // ENOTDIR means a part of the path is not a folder, so no socket can be there either.
  if (err == ENOENT || err == ENOTDIR) return no_socket_reason(sock, start_step);
  if (err == EACCES) {
    const std::optional<ClosedFolder> closed = closed_folder_on_way(sock);
    const std::string whose =
        closed ? fmt::format("it lies in {}, {}'s folder, which you may not enter: a daemon of {}'s", closed->folder,
                             closed->owner, closed->owner)
               : std::string("a folder on its way is closed to you: another user's daemon");
    return fmt::format("cannot use the daemon socket {}: {} ({}) \u2014 {}", sock, std::strerror(err), whose,
                       kOwnDaemonStep);
  }
  // Nothing was waited for, hence 0.0; only the ETIMEDOUT text prints it.
  return no_answer_reason(sock, OsError(err, std::strerror(err)), 0.0, start_step);
}

std::string no_answer_reason(const std::string& sock, const OsError& e, double timeout, std::string_view start_step) {
  switch (e.code()) {
    case ENOENT:
      // Gone between the look and the connection: a daemon that stopped.
      return no_socket_reason(sock, start_step);
    case ECONNREFUSED:
      return fmt::format(
          "nothing listens on the daemon socket {} ({}): no memory daemon runs there, and a daemon that ended "
          "can leave its socket file behind {}",
          sock, e.what(), start_or_mend(sock, start_step));
    // The step is a restart, not start_step, since a daemon may still hold the socket. With {:g},
    // 5.0 reads "5" and 0.3 reads "0.3".
    case ETIMEDOUT:
      return fmt::format(
          "the memory daemon at {} did not answer within {:g} s: it is busy or stuck \u2014 try again, and if "
          "it keeps happening, read the daemon's log and restart it",
          sock, timeout);
    // connect also gives EACCES when another user serves a socket file this user owns; the owner
    // note is then empty.
    case EACCES:
    case EPERM:
      return fmt::format("cannot use the daemon socket {}: {}{} \u2014 {}", sock, e.what(), socket_owner_note(sock),
                         kOwnDaemonStep);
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
