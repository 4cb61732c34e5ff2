#include "engine/base/own_links.h"

#include "engine/base/fd_read.h"
#include "engine/base/folder_writers.h"
#include "engine/base/open_beneath.h"
#include "engine/base/path_norm.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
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

// A folder on the way to where a walk stands: its status as it was opened,
// whether users other than its owner may write it (folder_writers.h), and
// the length of the walk's path that names it.
struct Hop {
  struct stat st;
  bool others_write;
  std::size_t path_end;
};

// Why the folder `dir`, on the way to a link of user `owner`, may have let
// a user other than this process's and root, and other than `owner` but
// for a folder of his own, put or move the entry on the way in it: it is a
// fourth user's, or users other than its owner may write it and it is not
// sticky. In a sticky folder only an entry's owner, the folder's and root
// may rename or remove it, and the entry on the way (the next folder, or
// the link) is itself checked to be one of those three's. A folder cannot
// be moved into it by one who may not write that folder, but a link can:
// anyone who may write there could have made the link's name before this
// user came, or moved in a link of anyone's from a folder he may write,
// the folder owner's own links included. So in the folder holding the link
// (`holder`, its descriptor; -1 for a folder above) a link is followed only
// when it is root's, or when no one but the folder's owner, the link's and
// root may write in it. Said as the end of a sentence naming the folder.
std::optional<std::string> lets_another_put(const Hop& dir, uid_t owner, int holder) {
  const uid_t self = ::geteuid();
  if (dir.st.st_uid != self && dir.st.st_uid != 0 && dir.st.st_uid != owner) {
    return "which " + user_called(dir.st.st_uid) + " owns";
  }
  if (!dir.others_write) return std::nullopt;
  const std::string mode = fmt::format("(its mode is {:03o})", dir.st.st_mode & 07777);
  if ((dir.st.st_mode & S_ISVTX) == 0) return "which users other than its owner may write " + mode;
  if (holder < 0 || owner == 0 || !others_may_write(holder, dir.st, owner)) return std::nullopt;
  return "which is sticky " + mode + " and which " + user_called(dir.st.st_uid) +
         " owns: there only root's links are followed, since anyone who may write in it could have made the link "
         "there or moved it in from another folder";
}

// Why the link of status `link`, at the end of the way `way` (from "/" to
// the folder holding it, whose path is `where` and whose descriptor is
// `holder`), may have been put or moved there, or a folder on the way to
// it, by a user other than this process's and root, and other than the
// link's owner but for folders of his own: nullopt when none could have.
// The kernel's protected-symlinks rule made stricter: it holds for every
// link, this user's and root's too, in every folder on the way, not only in
// the one holding the link. The folder nearest the link is named first,
// said as the end of a sentence naming the folder holding it.
std::optional<std::string> placed_by_another(const struct stat& link, const std::vector<Hop>& way,
                                             const std::string& where, int holder) {
  for (auto hop = way.rbegin(); hop != way.rend(); ++hop) {
    std::optional<std::string> why = lets_another_put(*hop, link.st_uid, hop == way.rbegin() ? holder : -1);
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

// The refusal of the link `link` of user `owner` leading to `target`, in
// the folder `dir`, `why` another may have put or moved it there.
StateFolderProblem refused_link(const std::string& link, uid_t owner, const std::string& target,
                                const std::string& dir, const std::string& why) {
  if (owner == ::geteuid() || owner == 0) {
    return {ELOOP, link + " is a symbolic link of " + (owner == ::geteuid() ? "yours" : "root") + ", leading to " +
                       target + ", in " + dir + ", " + why +
                       "; a link of yours or root's on the way to a project is followed only where no other user "
                       "could have put it or moved it there: open the project by the path it leads to, or keep the "
                       "link in a folder only you may write"};
  }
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
    hops.assign(1, Hop{{}, false, where.size()});
    if (at.get() < 0 || ::fstat(at.get(), &hops.back().st) != 0) return false;
    hops.back().others_write = others_may_write(at.get(), hops.back().st);
    return true;
  }

  // On into the folder `next` of status `st`, the entry `name` of the one
  // reached.
  void descend(UniqueFd& next, const struct stat& st, const std::string& name) {
    const bool others_write = others_may_write(next.get(), st);
    at.reset(next.release());
    where = join_path(where, name);
    hops.push_back({st, others_write, where.size()});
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
    if (const std::optional<std::string> why = placed_by_another(st, way.hops, way.where, way.at.get())) {
      refused = refused_link(join_path(way.where, name), st.st_uid, *target, way.where, *why);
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
