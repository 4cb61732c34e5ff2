// The files a daemon keeps for itself at fixed names, and what keeps a
// daemon of this user from starting because of them: the lock beside its
// socket ("<socket>.lock") and the record of the model servers it starts in
// its data root ("model-servers.jsonl"). A daemon uses them only as its own
// user's regular files, never through a link: one another user owns (left
// by a daemon run as root), or anything else in its place, stops the daemon
// before it tries anything, named with its owner and the step, in its stop
// line and in what a client that finds no daemon says. A daemon run by
// root makes neither in another user's folder, where they would keep that
// user's own daemon from starting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamberlow::socket_shim {

inline constexpr std::string_view SOCKET_LOCK_SUFFIX = ".lock";
// The record of the model servers the daemons on a data root started, in
// that data root, so that servers a killed daemon left behind are stopped.
inline constexpr std::string_view SERVER_RECORD_FILE = "model-servers.jsonl";

// Whether the data root `root` is this user's own folder that no other user
// may write (base::others_may_write): only then are the records a daemon
// keeps there its own, and a daemon run by root keeps none in a data root
// another user owns.
bool own_data_root(const std::string& root);

// The owner of `path` or, when it is missing, of the nearest folder above it
// that exists, when this process runs as root and that owner is another
// user: a place root leaves to that user. nullopt otherwise.
std::optional<uid_t> other_users_place(const std::string& path);

// Why a daemon of this user cannot start on the socket `sock` with the data
// root `data_root`, ending with the step; nullopt when none of these is so:
// run by root, the socket lies in another user's folder (other_users_place;
// "… run the daemon as ann, or give it a socket in a folder of root's …");
// the lock beside the socket in a folder of this user's, or the record in
// a data root of this user's own (own_data_root), is another user's ("<file> is root's, not
// ann's: a daemon of ann's cannot use it — run `sudo chown ann <file>` (or
// remove it) and start the daemon again") or no regular file (a link, a
// folder, a named pipe: "… remove it …").
std::optional<std::string> daemon_start_problem(const std::string& sock, const std::string& data_root);

}  // namespace tamberlow::socket_shim
