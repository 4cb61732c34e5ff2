#include "engine/base/own_links.h"

#include "engine/base/fd_read.h"
#include "engine/base/path_norm.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamberlow::base {

namespace {

// Links followed on one way at most, as the kernel's own resolution.
constexpr int kMaxLinks = 40;

constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Whether users other than its owner (root aside) may write the folder of
// status `dir`: group- or world-writable, sticky or not. An access control
// list that lets another user write shows here too: the group bits then
// hold the list's mask, which bounds every named user and group.
bool others_may_write(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why the link of status `link`, in the folder of status `dir`, may have
// been put there by a user other than this process's and root: nullopt
// when only they, or the folder's owner who also owns the link and alone
// may write the folder, could have (the kernel's protected-symlinks rule,
// held in every folder). Said as the end of a sentence naming the folder.
std::optional<std::string> placed_by_another(const struct stat& link, const struct stat& dir) {
  if (link.st_uid == ::geteuid() || link.st_uid == 0) return std::nullopt;
  if (link.st_uid != dir.st_uid) return "which " + user_called(dir.st_uid) + " owns";
  if (!others_may_write(dir)) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(dir.st_mode & 07777));
  return std::string("which users other than its owner may write (its mode is ") + mode + ")";
}

// A path with no link on it, opened in one call; -1 when a link lies on
// it, when it cannot be opened, and when the kernel (or a filter) refuses
// openat2: the walk then finds out which.
int open_linkless(const std::string& path) {
  struct open_how how {};
  how.flags = kRootFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// The target of the link open at `fd` (O_PATH | O_NOFOLLOW).
std::optional<std::string> target_of(int fd) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

StateFolderProblem foreign_link(const std::string& link, uid_t owner, const std::string& target,
                                const std::string& dir, const std::string& why) {
  return {ELOOP, link + " is a symbolic link of " + user_called(owner) + ", another user, leading to " + target +
                     ", in " + dir + ", " + why +
                     "; a project is reached only through links of yours or root's, or of the owner of a folder no "
                     "other user may write: open the project by a path without that link, or replace it with a link "
                     "of your own"};
}

// The walk from "/", one component at a time, each opened beneath the one
// before it without following it; a link is examined and read through
// that one descriptor.
int walk(const std::string& path, std::optional<StateFolderProblem>& refused) {
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return -1;
  std::string where = "/";  // the path of `at`, links resolved: what a message names
  std::string rest = path;  // what is left to walk, from `pos`
  std::size_t pos = 0;
  int links = 0;
  for (;;) {
    pos = rest.find_first_not_of('/', pos);
    if (pos == std::string::npos) break;
    const std::size_t end = std::min(rest.find('/', pos), rest.size());
    const std::string name = rest.substr(pos, end - pos);
    pos = end;
    if (name == ".") continue;
    if (name == "..") {
      at.reset(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.get() < 0) return -1;
      where = normpath(join_path(where, ".."));
      continue;
    }
    UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      at.reset(next.release());
      where = join_path(where, name);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    const std::optional<std::string> target = target_of(next.get());
    struct stat holder {};
    if (!target || ::fstat(at.get(), &holder) != 0) return -1;
    if (const std::optional<std::string> why = placed_by_another(st, holder)) {
      refused = foreign_link(join_path(where, name), st.st_uid, *target, where, *why);
      errno = ELOOP;
      return -1;
    }
    if (++links > kMaxLinks || target->empty()) {
      errno = target->empty() ? ENOENT : ELOOP;
      return -1;
    }
    rest = *target + "/" + rest.substr(pos);
    pos = 0;
    if (target->front() == '/') {
      at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (at.get() < 0) return -1;
      where = "/";
    }
  }
  return ::openat(at.get(), ".", kRootFlags);
}

}  // namespace

int open_by_own_links(const std::string& path, std::optional<StateFolderProblem>& refused) {
  refused.reset();
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  const int fd = open_linkless(path);
  return fd >= 0 ? fd : walk(path, refused);
}

}  // namespace tamberlow::base
