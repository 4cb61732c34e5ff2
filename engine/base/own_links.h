// A project root reached through symbolic links that no user other than
// this process's, or root, could have put on the way.
//
// A project root is resolved following links: a checkout reached through a
// link in the home folder, a project moved with a link left behind, the
// system's own links (root's), a team's share of links to its members'
// checkouts in a folder its owner alone may write. A co-user who may write
// in a folder on the way can exchange the project for a link of theirs to
// another folder of the user's; followed, it would file the project's
// memories in that folder and make a ".tamberlow" there. So the way to a
// project root follows a link only when this process's user or root owns
// it, or when the owner of the folder holding it owns it too and no other
// user may write that folder (not group- nor world-writable, sticky or
// not). That is the kernel's protected-symlinks rule made stricter: it
// holds in every folder, not only in sticky world-writable ones, and a
// folder others may write vouches for no link but the user's and root's.
// It holds anywhere on the way (the last component and every folder above
// it). The owners and mode are read from the very link
// whose target is then read and the very folder it was found in (a
// descriptor of each), so a link exchanged for another in between is never
// followed unchecked.
#pragma once

#include "engine/base/state_folder.h"

#include <optional>
#include <string>

namespace tamberlow::base {

// Opens the folder at the absolute path `path` (O_RDONLY | O_DIRECTORY |
// O_CLOEXEC), following only the links the rule above lets it follow. A
// descriptor, or -1 with errno set; when a link of another user's stopped
// it, errno is ELOOP and `refused` says which link, whose it is, where it
// leads, why another user may have put it there and what to do: "<link> is
// a symbolic link of <owner>, another user, leading to <target>, in
// <folder>, which <folder's owner> owns; a project is reached only through
// links of yours or root's, or of the owner of a folder no other user may
// write: open the project by a path without that link, or replace it with
// a link of your own" (", which users other than its owner may write (its
// mode is 775)" for a folder of the link's owner that others may write).
int open_by_own_links(const std::string& path, std::optional<StateFolderProblem>& refused);

}  // namespace tamberlow::base
