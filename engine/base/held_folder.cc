#include "engine/base/held_folder.h"

#include "engine/base/folder_pin.h"
#include "engine/base/log.h"
#include "engine/base/own_links.h"
#include "engine/base/path_norm.h"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tamberlow::base {

namespace {

constexpr mode_t kOthersAccess = 077;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

thread_local std::optional<StateFolderProblem> t_refusal;
std::atomic<WalkSeam> g_walk_seam{nullptr};

// -1 with errno `err`, no rule said to have refused.
int fail(int err) {
  t_refusal.reset();
  errno = err;
  return -1;
}

bool failed(int err) { return fail(err) == 0; }

int refused(StateFolderProblem problem) {
  const int err = problem.err;
  // What a check let pass was found at its use: every folder is listed
  // again at the next check, which then refuses it in the same words. A
  // denial by a root-owned entry's modes, or by a mode of ours, the check
  // lets pass, as it should.
  if (!problem.use_only()) forget_state_folder_listings();
  t_refusal = std::move(problem);
  errno = err;
  return -1;
}

// Whether `err` is a denial by the modes of a root-owned entry of status
// `st`, met by a process not run by root.
bool denied_by_root(int err, const struct stat& st) {
  return (err == EACCES || err == EPERM) && st.st_uid == 0 && ::geteuid() != 0;
}

// Whether `err` may be a denial by the modes of an entry: EACCES or EPERM.
bool mode_denial(int err) { return err == EACCES || err == EPERM; }

// The words of `use` as a root-owned entry's refusal says it.
std::string_view may_not(EntryUse use) {
  switch (use) {
    case EntryUse::kRead:
      return "read it";
    case EntryUse::kWrite:
    case EntryUse::kReadWrite:
      return "write it";
    case EntryUse::kWriteIn:
      return "write in it";
    case EntryUse::kOpen:
      break;
  }
  return "open it";
}

// What a mode denied of `use` of the entry at `path` (status `st`), which
// failed with `err`: its own mode (own_mode_problem), or root's modes of
// root's entry (root_owned_problem); nullopt for any other cause.
std::optional<StateFolderProblem> mode_problem(const std::string& path, const struct stat& st, EntryUse use, int err) {
  if (!mode_denial(err)) return std::nullopt;
  if (denied_by_root(err, st)) return root_owned_problem(path, may_not(use));
  return own_mode_problem(path, st, use);
}

// Fails with `err` a use of the entry at `path` (status `st`) a mode
// denies this user, saying so (mode_problem); else as fail does.
int mode_failed(const std::string& path, const struct stat& st, EntryUse use, int err) {
  if (std::optional<StateFolderProblem> p = mode_problem(path, st, use, err)) return refused(std::move(*p));
  return fail(err);
}

// What a mode denied of the open(2) with `flags` of `path`, made by its
// path, that failed with `err`: of the entry; of the folder it was to be
// made in; or, where the entry cannot even be examined, of the nearest
// folder above it that can, which may not be opened (a root-owned memory
// folder of mode 0700). nullopt for any other cause.
std::optional<StateFolderProblem> path_mode_problem(const std::string& path, int flags, int err) {
  if (!mode_denial(err)) return std::nullopt;
  const auto parent_of = [](const std::string& p) {
    const std::size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
  };
  std::string at = path;
  struct stat st {};
  if (::stat(at.c_str(), &st) == 0) return mode_problem(at, st, use_of_open(flags, st), err);
  if (errno == ENOENT && (flags & O_CREAT) != 0) {
    at = parent_of(at);
    if (::stat(at.c_str(), &st) == 0) return mode_problem(at, st, EntryUse::kWriteIn, err);
  }
  while (errno == EACCES && at != "/" && at != ".") {
    at = parent_of(at);
    if (::stat(at.c_str(), &st) == 0) return mode_problem(at, st, EntryUse::kOpen, err);
  }
  return std::nullopt;
}

// Fails a change of the entries of the folder `dirfd` (named `path`: a
// folder or file made, renamed or removed in it) that failed with `err`,
// naming the folder when a mode denied the change (mode_problem).
int change_failed_in(int dirfd, const std::string& path, int err) {
  struct stat st {};
  if (!mode_denial(err) || ::fstat(dirfd, &st) != 0) return fail(err);
  return mode_failed(path, st, EntryUse::kWriteIn, err);
}

int change_failed(const HeldFolder& dir, int err) { return change_failed_in(dir.fd(), dir.path(), err); }

// Fails the open(2) with `flags` of the entry `name` of the folder `dirfd`
// (named `dir`; the entry's path `path`) that met `err`, outside the
// rules: naming the entry when a mode denied the use, or the folder when
// the entry was to be made in it.
int open_failed_at(int dirfd, const std::string& dir, const std::string& name, const std::string& path, int flags,
                   int err) {
  if (!mode_denial(err)) return fail(err);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, 0) == 0) return mode_failed(path, st, use_of_open(flags, st), err);
  if (errno == ENOENT && (flags & O_CREAT) != 0) return change_failed_in(dirfd, dir, err);
  return fail(err);
}

// Fails the use of the entry `name` (at `path`, used as `kind`, `to_write`
// or not) of the folder `dir` that failed with `err`, saying which rule the
// entry breaks when it breaks one, or which root-owned entry's modes
// denied the use.
int fail_at(const HeldFolder& dir, const std::string& name, const std::string& path, int err, EntryKind kind,
            bool to_write) {
  if (err == ENOENT || err == EEXIST) return fail(err);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return change_failed(dir, err);
  if (std::optional<StateFolderProblem> p = entry_problem(path, st, kind)) return refused(std::move(*p));
  return mode_failed(path, st,
                     kind == EntryKind::kFolder ? EntryUse::kOpen : to_write ? EntryUse::kWrite : EntryUse::kRead, err);
}

// `fd` (the entry at `path`, just opened) when the rules take it as `kind`,
// its modes mended and its status in `st`; else -1, `fd` closed.
int checked(int fd, const std::string& path, EntryKind kind, struct stat& st) {
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (std::optional<StateFolderProblem> p = entry_problem(path, st, kind)) {
    ::close(fd);
    return refused(std::move(*p));
  }
  if ((st.st_mode & kOthersAccess) != 0 && st.st_uid == ::geteuid() && ::fchmod(fd, st.st_mode & 07700) == 0) {
    (void)::fstat(fd, &st);
  }
  return fd;
}

// One component: a path of several would be resolved by the kernel, and
// ".." leads out of the folder.
bool one_component(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

HeldFolder::HeldFolder(std::string dir, bool make_missing) {
  if (const WalkSeam seam = g_walk_seam.load(std::memory_order_relaxed)) seam(dir);
  if (std::optional<HeldFolder> beneath = reach_pinned(dir, make_missing)) {
    *this = std::move(*beneath);
    errno = err_;
    return;
  }
  const std::size_t state = state_folder_prefix(dir);
  if (state == 0) {
    path_ = std::move(dir);
    if (std::optional<StateFolderProblem> p = foreign_to_root(path_)) {
      hold(refuse_use(std::move(*p)));
      return;
    }
    int fd = ::open(path_.empty() ? "." : path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      fail(err);
      fd = path_call_failed(path_, O_RDONLY | O_DIRECTORY, err);
    }
    hold(fd);
    return;
  }
  // The project root by its path, through no link another user could have
  // put on the way; from there one folder at a time.
  const std::size_t root_end = state - STATE_FOLDER_NAME.size();
  HeldFolder at = project_root(dir.substr(0, root_end));
  for (std::size_t from = root_end; at.held() && from < dir.size();) {
    std::size_t end = dir.find('/', from);
    if (end == std::string::npos) end = dir.size();
    const std::string_view name = std::string_view(dir).substr(from, end - from);
    from = end + 1;
    if (name.empty() || name == ".") continue;
    at = at.folder(name, make_missing);
  }
  *this = std::move(at);
  path_ = std::move(dir);
  errno = err_;
}

HeldFolder HeldFolder::project_root(std::string dir) {
  if (const WalkSeam seam = g_walk_seam.load(std::memory_order_relaxed)) seam(dir);
  if (std::optional<HeldFolder> beneath = reach_pinned(dir, false)) {
    errno = beneath->err_;
    return std::move(*beneath);
  }
  HeldFolder out;
  out.path_ = std::move(dir);
  std::optional<StateFolderProblem> refused;
  const int fd = open_by_own_links(abspath(out.path_), refused);
  out.hold(fd >= 0 ? fd : refused ? refuse_use(std::move(*refused)) : fail(errno));
  return out;
}

HeldFolder::Shared::~Shared() {
  if (fd >= 0) ::close(fd);
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0 && !shared_) ::close(fd_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      shared_(std::move(other.shared_)),
      err_(other.err_),
      in_state_(other.in_state_),
      replaced_(other.replaced_),
      st_(other.st_) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0 && !shared_) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    shared_ = std::move(other.shared_);
    err_ = other.err_;
    in_state_ = other.in_state_;
    replaced_ = other.replaced_;
    st_ = other.st_;
  }
  return *this;
}

HeldFolder HeldFolder::share() const {
  HeldFolder out;
  out.path_ = path_;
  out.err_ = err_;
  out.in_state_ = in_state_;
  out.replaced_ = replaced_;
  out.st_ = st_;
  if (shared_) {
    out.fd_ = fd_;
    out.shared_ = shared_;
  } else if (fd_ >= 0) {
    out.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (out.fd_ < 0) out.err_ = errno;
  }
  return out;
}

void HeldFolder::make_shareable() {
  if (fd_ >= 0 && !shared_) shared_ = std::make_shared<const Shared>(fd_);
}

void HeldFolder::hold(int fd) {
  if (fd_ >= 0 && !shared_) ::close(fd_);
  shared_.reset();
  fd_ = fd;
  err_ = fd >= 0 ? 0 : errno;
}

int HeldFolder::unheld() const {
  errno = err_;
  return -1;
}

int HeldFolder::refuse_change() const {
  // Said once for the folder: a request after another meets it again while
  // the folder stays replaced.
  StateFolderProblem problem{
      ESTALE, path_ + " was replaced by another folder after a request that only reads had read it: the request "
                      "answered from what it read and wrote nothing there (what it would have recorded, such as the "
                      "uses of the memories it showed, is left out)"};
  log_once(problem.what);
  return refused(std::move(problem));
}

std::pair<dev_t, ino_t> HeldFolder::identity() const {
  if (in_state_ || fd_ < 0) return {st_.st_dev, st_.st_ino};
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

std::string HeldFolder::path_of(std::string_view name) const {
  std::string out = path_;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool HeldFolder::under_rules(std::string_view name) const { return in_state_ || name == STATE_FOLDER_NAME; }

HeldFolder HeldFolder::folder(std::string_view name_view, bool make_missing) const {
  HeldFolder out;
  const std::string name(name_view);
  out.path_ = path_of(name);
  out.in_state_ = under_rules(name);
  out.replaced_ = replaced_;
  if (fd_ < 0) {
    out.hold(unheld());
  } else if (!out.in_state_) {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    out.hold(fd < 0 ? open_failed_at(fd_, path_, name, out.path_, O_RDONLY | O_DIRECTORY, errno) : fd);
  } else if (!one_component(name)) {
    out.hold(fail(EINVAL));
  } else {
    int fd = ::openat(this->fd(), name.c_str(), kFolderFlags);
    // Made only below the state folder: never the state folder itself.
    const bool make = fd < 0 && errno == ENOENT && make_missing && in_state_;
    if (make && replaced_) {
      out.hold(refuse_change());
      return out;
    }
    if (make && (::mkdirat(this->fd(), name.c_str(), 0700) == 0 || errno == EEXIST)) {
      fd = ::openat(this->fd(), name.c_str(), kFolderFlags);
    }
    out.hold(fd < 0 ? fail_at(*this, name, out.path_, errno, EntryKind::kFolder, false)
                    : checked(fd, out.path_, EntryKind::kFolder, out.st_));
  }
  return out;
}

int HeldFolder::open(std::string_view name_view, int flags, mode_t mode) const {
  if (fd_ < 0) return unheld();
  if (replaced_ && ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0)) {
    return refuse_change();
  }
  const std::string name(name_view);
  if (!under_rules(name)) {
    const int fd = ::openat(this->fd(), name.c_str(), flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : open_failed_at(this->fd(), path_, name, path_of(name), flags, errno);
  }
  if (!one_component(name)) return fail(EINVAL);
  const EntryKind kind = (flags & O_DIRECTORY) != 0 ? EntryKind::kFolder : EntryKind::kFile;
  // Never waits at the open (a FIFO), never follows a link, and truncates
  // only once the file is known to be one to use.
  const int fd = ::openat(this->fd(), name.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                          mode & 0700);
  if (fd < 0) return fail_at(*this, name, path_of(name), errno, kind, (flags & O_ACCMODE) != O_RDONLY);
  struct stat st {};
  if (checked(fd, path_of(name), kind, st) < 0) return -1;
  // Back to the caller's own status flags: the open is past.
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  return fd;
}

bool HeldFolder::make_folder(std::string_view name_view, mode_t mode) const {
  if (fd_ < 0) return unheld() == 0;
  if (replaced_) return refuse_change() == 0;
  const std::string name(name_view);
  if (under_rules(name) && !one_component(name)) return failed(EINVAL);
  return ::mkdirat(fd(), name.c_str(), under_rules(name) ? 0700 : mode) == 0 || errno == EEXIST ||
         change_failed(*this, errno) == 0;
}

bool HeldFolder::rename(std::string_view from_view, std::string_view to_view) const {
  if (fd_ < 0) return unheld() == 0;
  if (replaced_) return refuse_change() == 0;
  const std::string from(from_view), to(to_view);
  if ((under_rules(from) && !one_component(from)) || (under_rules(to) && !one_component(to))) return failed(EINVAL);
  return ::renameat(fd(), from.c_str(), fd(), to.c_str()) == 0 || change_failed(*this, errno) == 0;
}

bool HeldFolder::remove(std::string_view name_view) const {
  if (fd_ < 0) return unheld() == 0;
  if (replaced_) return refuse_change() == 0;
  const std::string name(name_view);
  if (under_rules(name) && !one_component(name)) return failed(EINVAL);
  return ::unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT || change_failed(*this, errno) == 0;
}

std::vector<std::string> HeldFolder::names(const std::function<bool(std::string_view)>& pick) const {
  std::vector<std::string> out;
  if (fd_ < 0) return out;
  // A description of its own, so the listing starts at the first entry.
  const int list_fd = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (d == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && pick(name)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

void HeldFolder::sync() const {
  if (fd_ >= 0) (void)::fsync(fd_);
}

StateFolderProblem replaced_folder_problem(const std::string& path) {
  return {ESTALE,
          path + " was replaced by another folder while a request used it; the request stopped there rather than "
                 "read one folder and write another: send it again"};
}

int path_call_failed(const std::string& path, int flags, int err) {
  if (std::optional<StateFolderProblem> p = path_mode_problem(path, flags, err)) return refused(std::move(*p));
  errno = err;
  return -1;
}

std::optional<StateFolderProblem> read_denial(const std::string& path, bool folder) {
  if (::faccessat(AT_FDCWD, path.c_str(), folder ? R_OK | X_OK : R_OK, AT_EACCESS) == 0) return std::nullopt;
  return path_mode_problem(path, folder ? O_RDONLY | O_DIRECTORY : O_RDONLY, errno);
}

const std::optional<StateFolderProblem>& last_refusal() { return t_refusal; }

int refuse_use(StateFolderProblem problem) { return refused(std::move(problem)); }

void set_walk_seam_for_testing(WalkSeam seam) { g_walk_seam.store(seam); }

void clear_last_refusal() { t_refusal.reset(); }

void set_last_refusal(std::optional<StateFolderProblem> refusal) { t_refusal = std::move(refusal); }

}  // namespace tamberlow::base
