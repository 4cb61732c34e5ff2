#include "engine/base/open_file.h"

#include "engine/base/state_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {

namespace {

constexpr mode_t kOthersAccess = 077;

// 0 when the folders from the state folder (which ends at `state` in
// `path`) down to the one that holds `path`'s last component are real
// folders of this user, else the errno that refuses the open. Loose modes
// of ours are mended on the way.
int folders_ok(const std::string& path, std::size_t state) {
  const std::size_t last = path.find_last_of('/');
  for (std::size_t end = state; end != std::string::npos && end <= last; end = path.find('/', end + 1)) {
    const std::string folder(path, 0, end);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) return EACCES;
    if ((st.st_mode & kOthersAccess) != 0) (void)::chmod(folder.c_str(), st.st_mode & 07700);
  }
  return 0;
}

// 0 when the file opened (as `st` tells) is one to use, else the errno
// that refuses it.
int entry_refused(const struct stat& st, bool folder) {
  if (st.st_uid != ::geteuid()) return EACCES;
  if (folder) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

}  // namespace

int open_file(const std::string& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  const std::size_t state = state_folder_prefix(path);
  if (state == 0) return ::open(path.c_str(), flags, mode);
  if (const int err = folders_ok(path, state); err != 0) {
    errno = err;
    return -1;
  }
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode & 0700);
  if (fd < 0) return -1;
  struct stat st {};
  const int err = ::fstat(fd, &st) != 0 ? errno : entry_refused(st, (flags & O_DIRECTORY) != 0);
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  if ((st.st_mode & kOthersAccess) != 0) (void)::fchmod(fd, st.st_mode & 07700);
  // Back to the caller's own status flags: the file cannot wait now.
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    const int trunc_err = errno;
    ::close(fd);
    errno = trunc_err;
    return -1;
  }
  return fd;
}

}  // namespace tamberlow::base
