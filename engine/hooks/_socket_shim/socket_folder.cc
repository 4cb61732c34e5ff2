#include "engine/hooks/_socket_shim/socket_folder.h"

#include "engine/base/state_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tamberlow::socket_shim {

namespace {

constexpr const char* kOwnSocketStep =
    "give the daemon a socket path in a folder of your own (its argument, or TAMBERLOW_MEMORY_SOCK)";

// The folders on the way to `path`, outermost first: "/", "/a", "/a/b" for
// "/a/b/c" (for a relative path, from its first part on).
std::vector<std::string> folders_on_way(const std::string& path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.push_back("/");
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (at > 0 && path[at - 1] != '/') out.push_back(path.substr(0, at));
  }
  return out;
}

bool may(const std::string& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

std::string owner_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? user_called(st.st_uid) : std::string("another user");
}

// The daemon may not make its socket `sock` for the reason `why` (whose
// folder, and what this user may not do in it).
std::string may_not_make(const std::string& sock, const std::string& why) {
  return fmt::format("the daemon may not make its socket {}: Permission denied ({}) \u2014 {}", sock, why,
                     kOwnSocketStep);
}

}  // namespace

std::string folder_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::optional<ClosedFolder> closed_folder_on_way(const std::string& path) {
  for (const std::string& folder : folders_on_way(path)) {
    if (may(folder, X_OK)) continue;
    if (errno != EACCES) return std::nullopt;  // missing, or not a folder: nothing closed so far
    return ClosedFolder{folder, owner_of(folder)};
  }
  return std::nullopt;
}

std::optional<std::string> socket_folder_problem(const std::string& sock) {
  const std::string dir = folder_of(sock);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    switch (errno) {
      case ENOENT:
        return fmt::format("the folder {} of the daemon socket {} does not exist \u2014 make it (mkdir -p {}) or {}", dir,
                           sock, dir, kOwnSocketStep);
      case ENOTDIR:
        return fmt::format("the folder {} of the daemon socket {} cannot be: a part of its path is a file \u2014 {}", dir,
                           sock, kOwnSocketStep);
      case EACCES: {
        const std::optional<ClosedFolder> closed = closed_folder_on_way(sock);
        return may_not_make(sock, closed ? fmt::format("{} is {}'s folder, which you may not enter", closed->folder,
                                                       closed->owner)
                                         : std::string("a folder on its way is closed to you"));
      }
      default:
        return std::nullopt;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return fmt::format("the folder {} of the daemon socket {} is a file, not a folder \u2014 {}", dir, sock,
                       kOwnSocketStep);
  }
  if (may(dir, W_OK | X_OK)) return std::nullopt;
  switch (errno) {
    case EROFS:
      return fmt::format("the daemon may not make its socket {}: {} is on a read-only file system \u2014 {}", sock, dir,
                         kOwnSocketStep);
    case EACCES:
    case EPERM:
      // A folder closed to this user is said as such: making it writable
      // alone would not let the daemon in.
      return may_not_make(sock, fmt::format("{} is {}'s folder, {}", dir, user_called(st.st_uid),
                                            may(dir, X_OK) ? "and you may not write in it" : "which you may not enter"));
    default:
      return std::nullopt;
  }
}

}  // namespace tamberlow::socket_shim
