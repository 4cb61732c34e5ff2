// A file named by a path inside a folder held by its descriptor, opened for
// reading without ever leaving that folder and without ever waiting.
//
// A memory names files of its project, and the project may be a checkout
// that others may write in. A co-user can put a named pipe in a named
// file's place (an open(2) for reading waits for a writer for good), a
// device, or a link that leads out of the project, and can exchange the
// project's folders while they are read. So the path is walked from the
// held folder one component at a time, each opened beneath the one before
// it without following it (O_PATH | O_NOFOLLOW), and:
// - a link is read through the descriptor it was found by and followed
//   only while it stays in the held folder: a relative target from the
//   folder it lies in, an absolute one when it begins with one of the held
//   folder's own spellings (`spellings`: the path it was reached by, its
//   real path). Any other absolute target, and a ".." above the held
//   folder, is walked outside as the kernel would resolve it, opening
//   nothing there but to walk through it (O_PATH): a way that enters the
//   held folder itself again (a link through a linked parent folder, or
//   "../<folder's name>/x") goes on inside it, and one that ends outside
//   is outside;
// - the file itself must be a regular file: only then is it opened, for
//   reading, O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, and the descriptor must be
//   the very file the walk examined (device and inode). A named pipe, a
//   device or a socket is never opened, a folder never read.
// At most 40 links are followed on one walk, as the kernel's resolution
// does; more, like a component that cannot be examined, is no file.
#pragma once

#include "engine/base/fd_read.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tamberlow::base {

struct BeneathFile {
  enum class Is {
    kFile,     // a regular file, open for reading in `fd`
    kMissing,  // nothing there, or it cannot be examined or read
    kFolder,
    kSpecial,  // a named pipe, a device or a socket: `mode` says which (entry_kind)
    kOutside,  // the path or a link on it leads out of the held folder
  };
  Is is = Is::kMissing;
  UniqueFd fd;
  mode_t mode = 0;
};

// The file `path` names in the folder held by `folder_fd`: a path relative
// to the folder, or an absolute one, which lies in it when it begins with
// one of `spellings` (absolute paths of the folder, in their normal form)
// or, walked from "/", leads into the folder itself.
// A relative path is first put in its normal form after the first
// spelling, as a root's own spelling is: "a/../b" is "b", and
// "../<folder's name>/x" is "x".
BeneathFile open_beneath(int folder_fd, std::string_view path, const std::vector<std::string>& spellings);

// The target of the symbolic link open at `fd` (O_PATH | O_NOFOLLOW), read
// through that descriptor; nullopt with errno set when it cannot be read.
std::optional<std::string> link_target(int fd);

}  // namespace tamberlow::base
