// A file a program keeps for itself at a fixed name (a marker, a lock
// file), opened so that whatever is found at that name instead can neither
// redirect what is written nor hold the program.
//
// Such a name is known in advance, so a link or a named pipe can be put in
// its place: a link would make the program create or cut the file it leads
// to, and a pipe nobody reads would keep its open waiting for good. Here
// the name itself is never followed when it is a link, the open never
// waits, and only this user's regular file is used; anything else is
// refused before a byte is read or written, and the refusal says what was
// found (own_file_problem), so the one who reads the log can remove it.
#pragma once

#include <string>
#include <sys/types.h>

namespace tamberlow::base {

// What a file-system entry of mode `mode` is, for a line of the log: "a
// folder", "a named pipe", "a socket", "a symbolic link", "a device", "a
// special file" (and "a regular file").
const char* entry_kind(mode_t mode);

// open_file (open_file.h) of `path` held to the rules above: a descriptor
// with the status flags asked for, or -1 with errno set: ELOOP for a link
// at the name (a link to nothing included: nothing is made where it
// leads), EISDIR for a folder, EINVAL for anything else that is no regular
// file (a pipe, a socket, a device, looked at before it is opened), EPERM
// for another user's file. O_TRUNC takes effect only once the file passed.
int open_own_file(const std::string& path, int flags, mode_t mode = 0600);

// open_own_file of the entry `name` (one component) of the folder open at
// `dir_fd`, made beneath that very folder.
int open_own_file_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0600);

// An exclusive flock on the lock file `path` (made 0600 when missing,
// opened as open_own_file opens it), waited for at most `wait_sec`: the
// descriptor that holds it (closing it lets go), or -1 with errno set, as
// open_own_file sets it or EWOULDBLOCK when another holds the lock still.
// The wait queues as a blocking flock does; past the limit a thread of
// this process is left waiting, which lets go of the lock the moment it
// gets it: for a short-lived program (a hook), not one that asks often.
int lock_own_file(const std::string& path, double wait_sec);

// Why open_own_file or lock_own_file failed on `path` with `err`, naming
// it: "<path> is a symbolic link, which is not followed", "<path> is a
// named pipe, not a regular file" (a folder, a socket...), "<path> belongs
// to another user", "<path> is held by another process", or "<path>
// cannot be opened (<the system's words>)".
std::string own_file_problem(const std::string& path, int err);

}  // namespace tamberlow::base
