// The one way a file is opened by its path, so that a project's state
// folder (state_folder.h) is held to its rules by every reader and writer.
//
// Inside a state folder, the file is opened beneath its folder held from
// the project root down (held_folder.h), never through a path the kernel
// resolves again, and:
// - no symbolic link is followed below the state folder: not in a folder
//   on the way (ELOOP) and not as the file itself (O_NOFOLLOW, ELOOP);
// - a folder on the way or a file of another user is refused (EACCES),
//   whatever its modes: a file someone else made is neither written nor
//   served as this user's own;
// - the file must be a regular file (a folder when O_DIRECTORY is asked
//   for): the open never waits (it is made with O_NONBLOCK, so a FIFO or a
//   device cannot hold it), and anything else is refused (EISDIR for a
//   folder, EINVAL otherwise) before a byte is read or written. O_TRUNC
//   takes effect only once the file passed;
// - a file made here is 0600, and one of ours that others may read or
//   write loses that access.
// A refusal is said by last_refusal (held_folder.h) as the state folder's
// check says it. A file in a folder a pin holds (folder_pin.h) is opened
// beneath the pin. Elsewhere it is open(2) as called, but that a process
// run by root refuses the user's own memory where another user owns it
// (foreign_to_root, state_folder.h). Either way the
// descriptor is close-on-exec, and a mode of the user's own that denied
// the open (of the file, or of the folder it was to be made in) is said
// by last_refusal too.
#pragma once

#include <string>
#include <sys/types.h>

namespace tamberlow::base {

// open(2) with the rules above: a descriptor, or -1 with errno set.
int open_file(const std::string& path, int flags, mode_t mode = 0600);

}  // namespace tamberlow::base
