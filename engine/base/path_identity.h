// One name for a file or folder however a caller spells its path.
//
// A project can be reached through a symbolic link and through its target
// (a hook sends the folder the host opened, the tool server its working
// folder); locks and caches keyed by the text of a path would then treat
// one folder as two. The names below resolve symbolic links, so every
// spelling of one folder gets one name.
#pragma once

#include <optional>
#include <string>

namespace tamberlow::base {

// The real path of a folder: absolute and lexically normal first (so "."
// and ".." go as abspath takes them), then with every symbolic link
// resolved where the components exist (realpath_lenient; the components
// that do not exist yet stay as written). Worked out once per spelling and
// kept while the folder the spelling leads to has the same device and
// inode, so a link pointed elsewhere is resolved again. Below a project's
// state folder (state_folder.h) only the project root is resolved, the
// rest kept as written. A project root pinned by its real path
// (folder_pin.h) is that path, as it was when pinned. Never fails.
std::string canonical_dir(const std::string& dir);

// The name of a file: canonical_dir of its folder, then its own name, which
// is not resolved (a rewrite renames a new file over it, link or not).
std::string canonical_path(const std::string& path);

// A folder known by what it is: its device and inode, as "<dev>:<ino>", as
// every read and write reaches it (beneath the pins in force, folder_pin.h).
// Every cache and memo of what a folder holds is kept under it, never under
// a path text: two folders one path led to in turn (exchanged, or one moved
// over the other) never share one, whatever they hold, and a folder reached
// by two paths has one. A folder that cannot be examined (not there yet)
// gets "?" and the path as given: it holds nothing to be mistaken for.
std::string folder_key(const std::string& dir);

// The key of a memo of one file: folder_key of its folder, "/" and its name.
std::string file_key(const std::string& path);

// The real path of `path` (taken from `root` when relative) when it names
// an existing file or folder below the folder `root`, both with every
// symbolic link resolved: a link in the project that leads out of it leads
// outside. nullopt otherwise, and for an empty root. A project's requests
// read no file outside their project.
std::optional<std::string> real_path_below(const std::string& root, const std::string& path);

}  // namespace tamberlow::base
