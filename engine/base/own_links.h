// A project root reached through no symbolic link that a user other than
// this process's and root could have put or moved where it is, or, for
// another user's link, another than that user in folders of his own.
//
// A project root is resolved following links: a checkout reached through a
// link in the home folder, a project moved with a link left behind, the
// system's own links (root's), a team's share of links to its members'
// checkouts in a folder its admin alone may write. A co-user who may write
// in a folder on the way can exchange the project, or any folder above it,
// for one of theirs holding a link of theirs to another folder of the
// user's, or move there a link of the user's own that leads to another
// project (a shortcut kept in a team share); followed, it would file the
// project's memories in that folder and make a ".tamberlow" there. So a link
// is followed, whoever owns it, only when every folder on the way to it from
// "/", the one holding it included, is this process's user's, root's or the
// link owner's, and no other user may write it (folder_writers.h: neither
// group- nor world-writable, but for a group that is its owner's alone) or
// it is sticky: its entries then are their owners' to rename, and the entry
// on the way is checked to be one of those three's, as the next folder or as
// the link. In a sticky folder others may write, though, anyone could have
// made the link's name before the user came, or moved a link in from a
// folder he may write (the sticky bit stops renames out of a folder, not
// into it), the user's own links and the folder owner's included, in a
// world-writable folder of the user's own too; so a link there is followed
// only when it is root's, or when no one but the folder's owner, the link's
// and root may write in it. That is the kernel's protected-symlinks rule
// made stricter: it holds for every link, in every folder, not only in
// sticky world-writable ones, and on the whole way to the link, not only in
// the folder holding it. It holds for every link on the way, the last
// component's and those above it, each judged by the way its own walk took.
// The owners and modes are read from the very link whose target is then read
// and the very folders the walk went through (a descriptor of each), so a
// link or folder exchanged for another in between is never followed
// unchecked.
#pragma once

#include "engine/base/state_folder.h"

#include <optional>
#include <string>

namespace tamberlow::base {

// Opens the folder at the absolute path `path` (O_RDONLY | O_DIRECTORY |
// O_CLOEXEC), following only the links the rule above lets it follow. A
// descriptor, or -1 with errno set (ESTALE when a ".." leads elsewhere than
// the folder the way came through, moved meanwhile); when a link stopped
// it, errno is ELOOP and `refused` says which link, whose it is, where it
// leads, which folder may have let another user put it there and why, and
// what to do. Another user's: "<link> is a symbolic link of <owner>,
// another user, leading to <target>, in <folder>, which <folder's owner>
// owns; a project is reached only through links of yours or root's, or of
// another user where no one but you, root and that user could have put the
// link or a folder on its way: open the project by a path without that
// link, or replace it with a link of your own" (", which users other than
// its owner may write (its mode is 775)" for a folder that others may
// write; ", which is sticky (its mode is 1777) and which root owns: there
// only root's links are followed, ..." for a sticky
// one; ", below <folder above>, which ..." when the folder at fault lies
// above the one holding the link). This user's or root's: "<link> is a
// symbolic link of yours (of root), leading to <target>, in <folder>,
// which ...; a link of yours or root's on the way to a project is followed
// only where no other user could have put it or moved it there: open the
// project by the path it leads to, or keep the link in a folder only you
// may write".
int open_by_own_links(const std::string& path, std::optional<StateFolderProblem>& refused);

}  // namespace tamberlow::base
