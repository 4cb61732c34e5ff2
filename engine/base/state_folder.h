// The folder of private state kept inside a user's project (".tamberlow",
// beside the project's own files; the memory lives in its "memory" folder).
// It holds the ledger of every command and edit text an agent ran, secrets
// included: the folder and every folder in it are made 0700, its files lose
// any access of group and others, and a ".gitignore" holding "*" is written
// into it, so version control leaves it alone without the project's own
// ignore files being touched. make_dirs (files.h) does this for every path
// that lies in such a folder: the write that makes the folder does it at
// once, and a folder made before gets the same on the first write of a
// process that finds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::base {

inline constexpr std::string_view STATE_FOLDER_NAME = ".tamberlow";
inline constexpr std::string_view STATE_FOLDER_IGNORE_FILE = ".gitignore";
inline constexpr std::string_view STATE_FOLDER_IGNORE_TEXT = "*\n";

// The length of the prefix of `path` that names the state folder the path
// lies in or is (its first component named STATE_FOLDER_NAME); 0 when none.
std::size_t state_folder_prefix(std::string_view path);

// Makes `folder` private and ignored by version control as described above,
// once per process and folder; a ".gitignore" already there is left as it
// is. Failures (a folder of another user, a read-only file system) are
// ignored: they must not stop the write that asked.
void secure_state_folder(std::string_view folder);

}  // namespace tamberlow::base
