// What stands between this user and a daemon socket's path, in words for
// the user: for a client that would reach the socket (a folder on its way
// that only another user may enter: that user's daemon) and for the daemon
// that would make it there (its folder missing, not a folder, closed to
// this user or on a read-only file system). The folder and its owner are
// named, so the user sees whose the socket is and where to act.
#pragma once

#include "engine/base/state_folder.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace tamberlow::socket_shim {

using base::user_called;

// The folder `path` lies in: "/" for "/x", "." for a bare name.
std::string folder_of(const std::string& path);

// A folder this user may not enter, and its owner's name (user_called).
struct ClosedFolder {
  std::string folder;
  std::string owner;
};

// The first folder on the way to `path` (its parents, from the root down)
// that this user may not enter; nullopt when every folder lets this user
// through, or the way ends (a missing folder) before one that does not.
std::optional<ClosedFolder> closed_folder_on_way(const std::string& path);

// Why the daemon cannot make its socket at `sock` when the fault is the
// socket's folder, with the step: the folder missing (make it), not a
// folder, closed to this user, or read-only (give the daemon a socket path
// in a folder of the user's own); nullopt when the folder is fine, so the
// fault lies elsewhere.
std::optional<std::string> socket_folder_problem(const std::string& sock);

}  // namespace tamberlow::socket_shim
