// Whether a folder may be written by a user other than its owner (root
// aside), as its modes, its group and its access control list say.
//
// A folder that is neither group- nor world-writable is its owner's alone.
// One that is group-writable is too when its group is its owner's own: the
// group of the owner's name that is the owner's primary group and lists no
// other member (the group a system of user-private groups gives each user,
// whose umask 002 makes every folder the user makes group-writable). Any
// other group counts however few it holds. An access control list that lets
// another user write shows in the group bits (they hold the list's mask), so
// a folder with one counts as written by others whenever those bits let
// write, whatever its group. A group or list that cannot be read counts as
// letting others write.
#pragma once

#include <sys/stat.h>

namespace tamberlow::base {

// For the folder open at `fd` (O_PATH will do) of status `st`.
bool others_may_write(int fd, const struct stat& st);

}  // namespace tamberlow::base
