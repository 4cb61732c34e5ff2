// A project root reached through symbolic links of the user's own, or of
// root, and no other.
//
// A project root is resolved following the user's links: a checkout
// reached through a link in the home folder, a project moved with a link
// left behind, the system's own links (root's). A link another user made
// is not one of those ways. A co-user who may write in the project's
// parent can exchange the project for a link of theirs to another folder
// of the user's; followed, it would file the project's memories in that
// folder and make a ".tamberlow" there. So the way to a project root
// follows a link only when this process's user or root owns it, as the
// kernel's protected symlinks do in sticky world-writable folders, and
// anywhere on the way (the last component and every folder above it).
// The owner is read from the very link whose target is then read (one
// descriptor of it), so a link exchanged for another in between is never
// followed unchecked.
#pragma once

#include "engine/base/state_folder.h"

#include <optional>
#include <string>

namespace tamberlow::base {

// Opens the folder at the absolute path `path` (O_RDONLY | O_DIRECTORY |
// O_CLOEXEC), following only the links this process's user or root owns.
// A descriptor, or -1 with errno set; when a link of another user's
// stopped it, errno is ELOOP and `refused` says which link, whose it is,
// where it leads and what to do: "<link> is a symbolic link of <owner>,
// another user, leading to <target>; a project is reached only through
// links of yours or root's: open the project by a path without that link,
// or replace it with a link of your own".
int open_by_own_links(const std::string& path, std::optional<StateFolderProblem>& refused);

}  // namespace tamberlow::base
