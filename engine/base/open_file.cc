/*
 * Opens a path directly after a foreign_to_root check, or, when it has a state folder prefix or is
 * pinned, by its last component through a HeldFolder on its parent.
 */
#include "engine/base/open_file.h"

#include "engine/base/folder_pin.h"
#include "engine/base/held_folder.h"
#include "engine/base/state_folder.h"

#include <fcntl.h>

namespace tamberlow::base {

int open_file(const std::string& path, int flags, mode_t mode) {
  if (state_folder_prefix(path) == 0 && !pinned(path)) {
    // Refused before the open: O_CREAT or O_TRUNC in `flags` would already have changed the disk.
    if (std::optional<StateFolderProblem> p = foreign_to_root(path)) return refuse_use(std::move(*p));
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : path_call_failed(path, flags, errno);
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return HeldFolder(".").open(path, flags, mode);
  // "/a/b" splits into "/a" and "b"; for "/b" the slash is at 0 and the cut would be empty, hence
  // "/".
  const HeldFolder dir(slash == 0 ? std::string("/") : path.substr(0, slash));
  return dir.open(std::string_view(path).substr(slash + 1), flags, mode);
}

}  // namespace tamberlow::base
