#include "engine/base/state_folder.h"

#include "engine/base/files.h"
#include "engine/base/held_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::base {

namespace {

constexpr mode_t kGroupOtherBits = 077;
// Folders deeper than this below the state folder are not looked at:
// nothing of ours lies there.
constexpr int kWalkDepth = 8;
// Folders whose last listing is kept, at most; beyond, the memo starts over.
constexpr std::size_t kMemoLimit = 4096;

// What a folder looked like when it was listed: any entry made, removed or
// renamed in it, and any change of its own owner or modes, changes this.
struct FolderMark {
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FolderMark&) const = default;
};

FolderMark folder_mark(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// One entry of a listing that found nothing wrong. Under the same name,
// inode and type it is the same file or folder: made by this user, a
// regular file or a folder, and (in a folder nobody else may write) nobody
// else can have changed that.
struct Listed {
  std::string name;
  ino_t ino = 0;
  mode_t type = 0;  // the S_IFMT bits
  bool folder() const { return S_ISDIR(type); }
};

// A folder's last listing that found nothing wrong, with its mark from
// before it was listed: a change made while it was listed shows next time.
struct FolderMemo {
  FolderMark mark;
  std::vector<Listed> entries;
};

std::mutex g_memo_mu;
std::unordered_map<std::string, std::shared_ptr<const FolderMemo>>* g_memo =
    new std::unordered_map<std::string, std::shared_ptr<const FolderMemo>>;  // outlives every thread

std::shared_ptr<const FolderMemo> memo_of(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_memo_mu);
  auto it = g_memo->find(dir);
  return it == g_memo->end() ? nullptr : it->second;
}

void keep_memo(const std::string& dir, std::shared_ptr<const FolderMemo> memo) {
  std::lock_guard<std::mutex> lock(g_memo_mu);
  if (g_memo->size() >= kMemoLimit) g_memo->clear();
  (*g_memo)[dir] = std::move(memo);
}

void drop_memo(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_memo_mu);
  g_memo->erase(dir);
}

StateFolderProblem problem(int err, std::string what) { return {err, std::move(what)}; }

constexpr std::string_view kMoveAway = "move it away to use this project's memory again";
// What a process run by root says of a user's entry: moving it away would
// take the user's memories out of use; the daemon must be the user's.
constexpr std::string_view kRunAsOwner =
    "a daemon run by root uses only memory folders of root's own: run the daemon as the user whose project this is";

// The name of this process's user, for the command that gives a folder
// back to it; its number when it has no name.
const std::string& user_name() {
  static const std::string* name = new std::string(user_name_of(::geteuid()));  // outlives every thread
  return *name;
}

std::mutex g_user_memory_mu;
std::string* g_user_memory = new std::string();  // outlives every thread

// The folder of the user's own memory a step gives back whole for `path`:
// the user's memory folder when `path` is it or lies in it, the data
// root's memory folder holding it when `path` is that folder; "" when
// neither.
std::string user_memory_holding(std::string_view path) {
  std::lock_guard<std::mutex> lock(g_user_memory_mu);
  const std::string& dir = *g_user_memory;
  if (dir.empty()) return "";
  if (path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/')) return dir;
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && path == std::string_view(dir).substr(0, slash)) return std::string(path);
  return "";
}

// The step that gives the state folder holding `path` back to this user,
// or the user's own memory folder: a memory's files lie in one folder,
// which the step gives back whole.
std::string chown_step(const std::string& path) {
  const std::size_t state = state_folder_prefix(path);
  if (state != 0) {
    return "run `sudo chown -R " + user_name() + " " + path.substr(0, state) + "` to use this project's memory again";
  }
  const std::string users = user_memory_holding(path);
  return "run `sudo chown -R " + user_name() + " " + (users.empty() ? path : users) + "` to use this memory again";
}

// "<path> <why>; <next>": every refusal names what is wrong and what to do.
StateFolderProblem refusal(int err, const std::string& path, std::string_view why, std::string_view next) {
  std::string what = path;
  what.append(" ").append(why).append("; ").append(next);
  return problem(err, std::move(what));
}

// The entry at `path` of a state folder that user `owner`, another than
// this process's and root, owns, as a process of another user than root
// meets it. The state folder itself is that user's memory of a checkout
// both work in (a shared, group-writable one): moving it away would take
// his memories out of his use, so the words say whose it is and what is
// possible without that. An entry of another user's in a state folder
// of this user's is given back as root's is.
StateFolderProblem foreign_entry(const std::string& path, uid_t owner) {
  const std::string whose = user_called(owner);
  if (state_folder_prefix(path) == path.size()) {
    return refusal(EACCES, path, "is " + whose + "'s memory of this project",
                   "a daemon uses only memory folders of its own user: work in a checkout of your own, or ask " +
                       whose);
  }
  return refusal(EACCES, path, "is owned by " + whose, chown_step(path));
}

StateFolderProblem cannot_examine(const std::string& path, int err) {
  return problem(err, "cannot examine " + path + ": " + std::strerror(err));
}

// What a HeldFolder that failed with `err` at `path` met: the rule it
// refused, or the error.
StateFolderProblem refusal_or(const std::string& path, int err) {
  if (const std::optional<StateFolderProblem>& p = last_refusal()) return *p;
  return cannot_examine(path, err);
}

const Listed* find_listed(const FolderMemo* memo, std::string_view name, ino_t ino) {
  if (memo == nullptr) return nullptr;
  for (const Listed& e : memo->entries) {
    if (e.ino == ino && e.name == name) return &e;
  }
  return nullptr;
}

// Lists the folder `dir` (whose mark was `mark` before), checking each
// entry that `before` (its last listing) does not hold under the same name,
// inode and type, and mending the modes of those; the new listing, or what
// is wrong.
std::shared_ptr<const FolderMemo> list_folder(const HeldFolder& dir, const FolderMark& mark, const FolderMemo* before,
                                              std::optional<StateFolderProblem>& found) {
  // A description of its own, so the listing starts at the first entry.
  const int list_fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (d == nullptr) {
    found = cannot_examine(dir.path(), errno);
    if (list_fd >= 0) ::close(list_fd);
    return nullptr;
  }
  auto memo = std::make_shared<FolderMemo>();
  memo->mark = mark;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A name whose inode and type are the ones listed before (what is made
    // in the place of a removed file can get its inode, but not its type)
    // was checked then.
    const Listed* known = find_listed(before, name, e->d_ino);
    if (known != nullptr && e->d_type != DT_UNKNOWN && static_cast<mode_t>(DTTOIF(e->d_type)) == known->type) {
      memo->entries.push_back(*known);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // a temporary file renamed meanwhile
      found = cannot_examine(dir.path_of(name), errno);
      break;
    }
    if ((found = entry_problem(dir.path_of(name), st))) break;
    if ((st.st_mode & kGroupOtherBits) != 0 && st.st_uid == ::geteuid()) {
      (void)::fchmodat(dir.fd(), e->d_name, st.st_mode & 07700, 0);
    }
    memo->entries.push_back({std::string(name), e->d_ino, static_cast<mode_t>(st.st_mode & S_IFMT)});
  }
  ::closedir(d);
  if (found) return nullptr;
  return memo;
}

std::atomic<ListedSeam> g_listed_seam{nullptr};

// Checks the folder `dir` (held, so found a folder the rules take, its
// modes mended: nobody else can add to it while it is looked at) and
// everything below it; the state folder itself (`top`) gets its ignore
// file when it has none. `listed_again`: this check already listed `dir`
// anew once, for a folder of its listing found no folder.
std::optional<StateFolderProblem> check_folder(const HeldFolder& dir, int depth, bool top, bool listed_again = false) {
  const FolderMark mark = folder_mark(dir.status());
  std::shared_ptr<const FolderMemo> memo = memo_of(dir.path());
  bool listed_now = false;
  if (memo == nullptr || memo->mark != mark) {
    std::optional<StateFolderProblem> found;
    std::shared_ptr<const FolderMemo> listed = list_folder(dir, mark, memo.get(), found);
    if (found) {
      drop_memo(dir.path());
      return found;
    }
    memo = std::move(listed);
    keep_memo(dir.path(), memo);
    listed_now = true;
  }
  if (const ListedSeam seam = g_listed_seam.load()) seam(dir.path());
  if (depth < kWalkDepth) {
    for (const Listed& e : memo->entries) {
      if (!e.folder()) continue;
      const HeldFolder sub = dir.folder(e.name);
      std::optional<StateFolderProblem> p;
      if (!sub.held()) {
        if (errno == ENOENT) continue;  // removed meanwhile: the next check lists `dir` again
        if (errno == ENOTDIR && !listed_again) {
          // Made anew as something else since the listing (a ".lock" a
          // user removed as a folder and a writer made as a file): what is
          // there now is listed and judged, not the folder that was.
          drop_memo(dir.path());
          return check_folder(dir, depth, top, true);
        }
        p = refusal_or(sub.path(), errno);
        if (p->use_only()) continue;  // root's, or a mode of ours: the uses that need it fail, naming it
      } else {
        p = check_folder(sub, depth + 1, false);
      }
      if (p) {
        drop_memo(dir.path());  // listed again next time, so what waits on soundness (the ignore file) is done then
        return p;
      }
    }
  }
  // Only into a folder of ours found sound all through: a refused one is
  // left as it was found, and root's this user cannot write.
  const bool has_ignore = std::any_of(memo->entries.begin(), memo->entries.end(),
                                      [](const Listed& e) { return e.name == STATE_FOLDER_IGNORE_FILE; });
  if (top && listed_now && !has_ignore && dir.status().st_uid == ::geteuid()) {
    (void)atomic_write(dir.path_of(STATE_FOLDER_IGNORE_FILE), STATE_FOLDER_IGNORE_TEXT,
                       WriteOptions{.tmp = TmpName::kUnique, .sync = Sync::kData, .make_parents = false});
  }
  return std::nullopt;
}

}  // namespace

std::optional<StateFolderProblem> entry_problem(const std::string& path, const struct stat& st, EntryKind kind) {
  if (S_ISLNK(st.st_mode)) return refusal(ELOOP, path, "is a symbolic link", kMoveAway);
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return me == 0 ? refusal(EACCES, path, "is owned by another user", kRunAsOwner) : foreign_entry(path, st.st_uid);
  }
  // Root's is taken as ours, unless others may have written it.
  if (st.st_uid != me && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refusal(EACCES, path, "is owned by root and other users may write it", chown_step(path));
  }
  if (kind == EntryKind::kFolder) {
    if (!S_ISDIR(st.st_mode)) return refusal(ENOTDIR, path, "is not a folder", kMoveAway);
  } else if (!S_ISREG(st.st_mode) && (kind == EntryKind::kFile || !S_ISDIR(st.st_mode))) {
    // A FIFO, socket or device would hold or misdirect whoever opens it.
    return refusal(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path, "is not a regular file", kMoveAway);
  }
  return std::nullopt;
}

std::string user_name_of(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string user_called(uid_t uid) {
  std::string name = user_name_of(uid);
  return name.empty() || name == std::to_string(uid) ? "uid " + std::to_string(uid) : name;
}

std::optional<StateFolderProblem> root_owned_problem(const std::string& path, std::string_view may_not) {
  // Elsewhere root's entry is no memory's: giving it to this user would be
  // no fix.
  if (state_folder_prefix(path) == 0 && user_memory_holding(path).empty()) return std::nullopt;
  std::string why = "is owned by root and " + user_name() + " may not ";
  why.append(may_not);
  StateFolderProblem p = refusal(EACCES, path, why, chown_step(path));
  p.root_owned = true;
  return p;
}

std::optional<StateFolderProblem> foreign_to_root(const std::string& path) {
  if (::geteuid() != 0 || user_memory_holding(path).empty()) return std::nullopt;
  const auto parent_of = [](std::string_view p) {
    const std::size_t slash = p.find_last_of('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash == 0 ? 1 : slash));
  };
  std::string data_root;
  {
    std::lock_guard<std::mutex> lock(g_user_memory_mu);
    data_root = parent_of(parent_of(*g_user_memory));
  }
  // The entry, or where it is not there yet, the nearest folder above it
  // up to the data root: the one root would make it in.
  std::string at = path;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || at.size() <= data_root.size()) return std::nullopt;
    at = parent_of(at);
  }
  if (st.st_uid == 0) return std::nullopt;
  const std::string owner = user_called(st.st_uid);
  return refusal(EACCES, at, "is owned by " + owner,
                 "a daemon run by root uses only memory folders of root's own: run the daemon as " + owner +
                     ", whose memory this is");
}

void set_user_memory_folder(std::string folder) {
  std::lock_guard<std::mutex> lock(g_user_memory_mu);
  *g_user_memory = std::move(folder);
}

EntryUse use_of_open(int flags, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryUse::kOpen;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return EntryUse::kRead;
    case O_WRONLY:
      return EntryUse::kWrite;
    default:
      return EntryUse::kReadWrite;
  }
}

std::optional<StateFolderProblem> own_mode_problem(const std::string& path, const struct stat& st, EntryUse use) {
  if (::geteuid() == 0 || st.st_uid != ::geteuid()) return std::nullopt;
  struct Words {
    mode_t needs;
    const char* verb;
  };
  Words w{};
  switch (use) {
    case EntryUse::kRead:
      w = {S_IRUSR, "read"};
      break;
    case EntryUse::kWrite:
      w = {S_IWUSR, "written"};
      break;
    case EntryUse::kReadWrite:
      w = {S_IRUSR | S_IWUSR, "written"};
      break;
    case EntryUse::kWriteIn:
      w = {S_IWUSR | S_IXUSR, "written in"};
      break;
    case EntryUse::kOpen:
      w = {S_IRUSR | S_IXUSR, "opened"};
      break;
  }
  if ((st.st_mode & w.needs) == w.needs) return std::nullopt;
  const bool folder = S_ISDIR(st.st_mode);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 07777));
  StateFolderProblem p = problem(
      EACCES, path + " cannot be " + w.verb + ": its mode is " + mode + ", which does not let its owner " +
                  (folder ? "open and write in it" : "read and write it") + "; run `chmod " +
                  (folder ? "u+rwx " : "u+rw ") + path + "` to use " +
                  (state_folder_prefix(path) != 0 ? "this project's memory" : "this memory") + " again");
  p.own_mode = true;
  return p;
}

void set_listed_seam_for_testing(ListedSeam seam) { g_listed_seam.store(seam); }

void forget_state_folder_listings() {
  std::lock_guard<std::mutex> lock(g_memo_mu);
  g_memo->clear();
}

std::size_t state_folder_prefix(std::string_view path) {
  for (std::size_t at = path.find(STATE_FOLDER_NAME); at != std::string_view::npos;
       at = path.find(STATE_FOLDER_NAME, at + 1)) {
    const std::size_t end = at + STATE_FOLDER_NAME.size();
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return end;
  }
  return 0;
}

std::optional<StateFolderProblem> check_state_folder(std::string_view folder) {
  // Held from the project root down, and looked at through that
  // descriptor only: what is checked is what the walk found, however the
  // path is renamed meanwhile.
  const HeldFolder top{std::string(folder)};
  if (!top.held()) {
    if (errno == ENOENT) return std::nullopt;
    StateFolderProblem p = refusal_or(top.path(), errno);
    if (p.use_only()) return std::nullopt;  // root's, or a mode of ours: its uses fail, naming it
    return p;
  }
  return check_folder(top, 0, true);
}

}  // namespace tamberlow::base
