#include "engine/base/own_links.h"

#include "engine/base/fd_read.h"
#include "engine/base/open_beneath.h"
#include "engine/base/path_norm.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tamberlow::base {

namespace {

// Links followed on one way at most, as the kernel's own resolution.
constexpr int kMaxLinks = 40;

constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Whether users other than its owner (root aside) may write the folder of
// status `dir`: group- or world-writable, sticky or not. An access control
// list that lets another user write shows here too: the group bits then
// hold the list's mask, which bounds every named user and group. A group
// counts however few it holds: who is in it may change.
bool others_may_write(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder on the way to where a walk stands: its status as it was opened,
// and the length of the walk's path that names it.
struct Hop {
  struct stat st;
  std::size_t path_end;
};

// Why the folder of status `dir`, on the way to a link of user `owner`, may
// have let a user other than this process's, root and `owner` put the entry
// on the way in it: it is a fourth user's, or users other than its owner
// may write it and it is not sticky. In a sticky folder only an entry's
// owner, the folder's and root may rename or remove it, and the entry on
// the way (the next folder, or the link) is itself checked to be one of
// those three's. Said as the end of a sentence naming the folder.
std::optional<std::string> lets_another_put(const struct stat& dir, uid_t owner) {
  if (dir.st_uid != ::geteuid() && dir.st_uid != 0 && dir.st_uid != owner) {
    return "which " + user_called(dir.st_uid) + " owns";
  }
  if (!others_may_write(dir) || (dir.st_mode & S_ISVTX) != 0) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(dir.st_mode & 07777));
  return std::string("which users other than its owner may write (its mode is ") + mode + ")";
}

// Why the link of status `link`, at the end of the way `way` (from "/" to
// the folder holding it, whose path is `where`), may have been put there,
// or a folder on the way to it, by a user other than this process's, root
// and the link's owner: nullopt when none could have. The kernel's
// protected-symlinks rule made stricter: it holds in every folder on the
// way, not only in the one holding the link. The folder nearest the link is
// named first, said as the end of a sentence naming the folder holding it.
std::optional<std::string> placed_by_another(const struct stat& link, const std::vector<Hop>& way,
                                             const std::string& where) {
  if (link.st_uid == ::geteuid() || link.st_uid == 0) return std::nullopt;
  for (auto hop = way.rbegin(); hop != way.rend(); ++hop) {
    std::optional<std::string> why = lets_another_put(hop->st, link.st_uid);
    if (!why) continue;
    if (hop == way.rbegin()) return why;
    return "below " + where.substr(0, hop->path_end) + ", " + *why;
  }
  return std::nullopt;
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

StateFolderProblem foreign_link(const std::string& link, uid_t owner, const std::string& target,
                                const std::string& dir, const std::string& why) {
  return {ELOOP, link + " is a symbolic link of " + user_called(owner) + ", another user, leading to " + target +
                     ", in " + dir + ", " + why +
                     "; a project is reached only through links of yours or root's, or of another user where no one "
                     "but you, root and that user could have put the link or a folder on its way: open the project "
                     "by a path without that link, or replace it with a link of your own"};
}

// Where a walk stands: the folder it reached, that folder's path with links
// resolved (what a message names) and the folders on the way to it from
// "/", that folder included.
struct Way {
  UniqueFd at;
  std::string where;
  std::vector<Hop> hops;

  // Back at "/", as an absolute link's target begins.
  bool restart() {
    at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    where = "/";
    hops.assign(1, Hop{{}, where.size()});
    return at.get() >= 0 && ::fstat(at.get(), &hops.back().st) == 0;
  }

  // On into the folder `next` of status `st`, the entry `name` of the one
  // reached.
  void descend(UniqueFd& next, const struct stat& st, const std::string& name) {
    at.reset(next.release());
    where = join_path(where, name);
    hops.push_back({st, where.size()});
  }

  // Back to the folder the way came through. Should ".." lead elsewhere
  // (the folder was moved meanwhile), the way to it is not known: -1 with
  // errno ESTALE rather than a folder whose way was never checked.
  bool ascend() {
    UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (up.get() < 0 || ::fstat(up.get(), &st) != 0) return false;
    if (hops.size() > 1) hops.pop_back();
    if (st.st_dev != hops.back().st.st_dev || st.st_ino != hops.back().st.st_ino) {
      errno = ESTALE;
      return false;
    }
    at.reset(up.release());
    where.resize(hops.back().path_end);
    return true;
  }
};

// The walk from "/", one component at a time, each opened beneath the one
// before it without following it; a link is examined and read through
// that one descriptor, and judged by every folder on the way to it.
int walk(const std::string& path, std::optional<StateFolderProblem>& refused) {
  Way way;
  if (!way.restart()) return -1;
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
      if (!way.ascend()) return -1;
      continue;
    }
    UniqueFd next(::openat(way.at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      way.descend(next, st, name);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    const std::optional<std::string> target = link_target(next.get());
    if (!target) return -1;
    if (const std::optional<std::string> why = placed_by_another(st, way.hops, way.where)) {
      refused = foreign_link(join_path(way.where, name), st.st_uid, *target, way.where, *why);
      errno = ELOOP;
      return -1;
    }
    if (++links > kMaxLinks || target->empty()) {
      errno = target->empty() ? ENOENT : ELOOP;
      return -1;
    }
    rest = *target + "/" + rest.substr(pos);
    pos = 0;
    if (target->front() == '/' && !way.restart()) return -1;
  }
  return ::openat(way.at.get(), ".", kRootFlags);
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
