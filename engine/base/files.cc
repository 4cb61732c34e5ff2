#include "engine/base/files.h"

#include "engine/base/fd_read.h"
#include "engine/base/fd_write.h"
#include "engine/base/folder_pin.h"
#include "engine/base/held_folder.h"
#include "engine/base/line_reader.h"
#include "engine/base/open_file.h"
#include "engine/base/path_norm.h"
#include "engine/base/state_folder.h"
#include "engine/base/time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tamberlow::base {

namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Temporary file numbers of this process count up from its start time in
// microseconds, so that a process with the id of an earlier one (a daemon
// restarted in a container often gets the one it had) seldom meets a name
// that one left.
unsigned long tmp_number_base() {
  static const unsigned long base = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000000UL + static_cast<unsigned long>(ts.tv_nsec / 1000);
  }();
  return base;
}

std::atomic<unsigned long> g_tmp_counter{tmp_number_base()};
std::atomic<CommitSeam> g_commit_seam{nullptr};

// Digits only, no more than fit; nullopt otherwise.
std::optional<unsigned long> parse_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  unsigned long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

// Whether `mid` (between a file's name and ".tmp") is ".<pid>.<n>", the
// mark of a unique temporary file (unique_tmp_path).
bool unique_mark(std::string_view mid) {
  if (!mid.starts_with('.')) return false;
  mid.remove_prefix(1);
  const std::size_t dot = mid.find('.');
  return dot != std::string_view::npos && parse_number(mid.substr(0, dot)) && parse_number(mid.substr(dot + 1));
}

enum class TmpFate { kRemoved, kHeld, kUnknown };

// Removes the temporary file `name` of `dir` unless a writer holds it (see
// create_unique_tmp); kUnknown when it cannot be told (the file system
// keeps no locks, the file is not ours to open) and the file stays. With
// `held`, a file a writer holds is handed to it, open for reading.
TmpFate remove_if_abandoned(const HeldFolder& dir, const std::string& name,
                            const std::function<void(int fd)>& held = {}) {
  const int fd = dir.open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? TmpFate::kRemoved : TmpFate::kUnknown;
  TmpFate fate = TmpFate::kUnknown;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) fate = TmpFate::kHeld;
    if (fate == TmpFate::kHeld && held) held(fd);
  } else {
    // Unlinked under the lock, and only while the name still leads to the
    // file that was locked. A writer that made the file and had not locked
    // it yet finds it unlinked once it has, and makes another.
    struct stat st {}, now {};
    if (::fstat(fd, &st) != 0) {
      fate = TmpFate::kUnknown;
    } else if (::fstatat(dir.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      fate = errno == ENOENT ? TmpFate::kRemoved : TmpFate::kUnknown;  // renamed by its writer meanwhile
    } else if (S_ISREG(st.st_mode) && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
               ::unlinkat(dir.fd(), name.c_str(), 0) == 0) {
      fate = TmpFate::kRemoved;
    }
  }
  ::close(fd);
  return fate;
}

// Removes what killed writers left of `path`, once per path in this
// process: a writer of ours that fails removes its own, so after the first
// sweep only an earlier process can have left any.
void sweep_once(const std::string& path) {
  static std::mutex mu;
  static std::unordered_set<std::string>* swept = new std::unordered_set<std::string>;
  {
    std::lock_guard<std::mutex> hold(mu);
    if (swept->size() >= 65536) swept->clear();
    if (!swept->insert(path).second) return;
  }
  remove_stale_tmps(path, false);
}

// The rename of `tmp` over `name` in `dir`, with the test seam around it.
bool commit_rename(const HeldFolder& dir, const std::string& tmp, const std::string& name) {
  const CommitSeam seam = g_commit_seam.load();
  if (seam != nullptr) seam(dir.path_of(name), false);
  const bool ok = dir.rename(tmp, name);
  if (ok && seam != nullptr) seam(dir.path_of(name), true);
  return ok;
}

// Makes a temporary file for `name` in `dir` (create_unique_tmp); its name
// in `tmp`.
int create_unique_tmp_in(const HeldFolder& dir, const std::string& name, std::string& tmp, mode_t mode) {
  for (int tries = 0; tries < 16; ++tries) {
    tmp = name_of(unique_tmp_path(name));
    const int fd = dir.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // left by an earlier process of this id
      return -1;
    }
    // A file system without locks leaves the file unlocked, and a sweep
    // that cannot lock it leaves it alone too.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A sweep may have taken the file between its making and its lock.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  int fd = open_file(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out = read_all(fd);
  ::close(fd);
  return out;
}

// The rename is only durable once the folder entry is on disk; some file
// systems refuse fsync on a folder, which is not worth failing the write for.
void set_commit_seam_for_testing(CommitSeam seam) { g_commit_seam.store(seam); }

void fsync_dir(const std::string& dir) { HeldFolder(dir).sync(); }

bool atomic_write(const std::string& path, std::string_view data, const WriteOptions& opts) {
  if (path.empty()) return false;
  if (opts.make_parents && !make_dirs(parent_of(path))) return false;
  // Held from here to the sweep after the rename: the file is made and
  // renamed in this folder, whatever is renamed on the way to it meanwhile.
  const FolderPin pin(parent_of(path));
  const HeldFolder& dir = pin.folder();
  if (!dir.held()) return false;
  const std::string name = name_of(path);

  std::string tmp;
  int fd = -1;
  if (opts.tmp == TmpName::kUnique) {
    fd = create_unique_tmp_in(dir, name, tmp, 0644);
  } else {
    // O_TRUNC rather than O_EXCL: a temp file left by a crashed writer must
    // not block every later write.
    tmp = name + ".tmp";
    fd = dir.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, data.data(), data.size()) && (opts.sync == Sync::kNone || ::fsync(fd) == 0);
  // A unique temporary file stays open, and so locked, until it is renamed
  // or removed: its lock is what tells a sweep that its writer lives.
  if (opts.tmp != TmpName::kUnique) {
    ok = (::close(fd) == 0) && ok;
    fd = -1;
  }
  if (ok) ok = commit_rename(dir, tmp, name);
  if (!ok) {
    const int err = errno;
    dir.remove(tmp);
    errno = err;
  }
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (!ok) return false;
  if (opts.sync == Sync::kData) dir.sync();
  sweep_once(path);
  return true;
}

namespace {
[[noreturn]] void throw_staged(const char* action, const std::string& path) {
  const int err = errno == 0 ? EIO : errno;
  throw std::system_error(err, std::generic_category(), std::string(action) + " " + path);
}
}  // namespace

StagedWrite::StagedWrite(const std::string& path) : path_(path), dir_(parent_of(path)) {
  if (!dir_.held()) throw_staged("cannot open the folder of", path_);
  fd_ = create_unique_tmp_in(dir_, name_of(path_), tmp_, 0644);
  if (fd_ < 0) throw_staged("cannot create a temporary file beside", path_);
}

StagedWrite::~StagedWrite() {
  // Removed while still locked: no sweep takes it for a dead writer's.
  if (!tmp_.empty()) dir_.remove(tmp_);
  if (fd_ >= 0) ::close(fd_);
}

void StagedWrite::append(std::string_view data) {
  errno = 0;
  if (!write_all(fd_, data.data(), data.size())) throw_staged("cannot write", dir_.path_of(tmp_));
}

void StagedWrite::append_hole(std::int64_t length) {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0 || ::ftruncate(fd_, end + static_cast<off_t>(length)) != 0 || ::lseek(fd_, 0, SEEK_END) < 0) {
    throw_staged("cannot write", dir_.path_of(tmp_));
  }
}

void StagedWrite::sync() {
  if (::fdatasync(fd_) != 0) throw_staged("cannot sync", dir_.path_of(tmp_));
}

void StagedWrite::commit() {
  if (::fsync(fd_) != 0) throw_staged("cannot sync", dir_.path_of(tmp_));
  if (::fstat(fd_, &committed_) != 0) throw_staged("cannot examine", dir_.path_of(tmp_));
  if (!commit_rename(dir_, tmp_, name_of(path_))) throw_staged("cannot replace", path_);
  tmp_.clear();
  // Again once in place: the rename moved the change time a cache of the
  // file compares. Failing now, the file is committed all the same, and
  // its status from before the rename only costs that cache a read.
  struct stat placed {};
  if (::fstat(fd_, &placed) == 0) committed_ = placed;
  const int fd = fd_;
  fd_ = -1;
  ::close(fd);  // synced: nothing is left to fail on closing
  dir_.sync();
  sweep_once(path_);
}

namespace {

// Opens `path` for appending, takes its flock and writes what `lines` gives
// (called under the lock; it may throw, and the lock goes with the
// descriptor).
bool append_under_flock(const std::string& path, const std::function<std::string_view()>& lines) {
  bool ok = true;
  std::int64_t cut_at = -1;  // the size of a file found ending in a cut line
  {
    const UniqueFd fd(open_file(path, O_RDWR | O_APPEND | O_CREAT, 0644));
    if (fd.get() < 0) return false;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    const std::string_view text = lines();
    if (text.empty()) return true;
    // Checked under the lock: another writer may have just finished a line.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (ends_cut(fd.get(), st.st_size)) {
      if (cut_line_to_say(fd.get(), st.st_size)) cut_at = st.st_size;
      ok = write_all(fd.get(), "\n", 1);
    }
    if (ok) ok = write_all(fd.get(), text.data(), text.size());
    // A full disk can take part of the lines: a torn line left behind
    // would be read as damage, so the file goes back to its old length.
    if (!ok) (void)::ftruncate(fd.get(), st.st_size);
  }
  // Said once the lock is let go: the log may be a file appended here.
  if (ok && cut_at >= 0) say_cut_line(path, cut_at);
  return ok;
}

}  // namespace

bool append_locked(const std::string& path, std::string_view lines) {
  return append_under_flock(path, [lines] { return lines; });
}

bool append_chosen(const std::string& path, const std::function<std::string()>& choose) {
  std::string chosen;
  return append_under_flock(path, [&]() -> std::string_view {
    chosen = choose();
    return chosen;
  });
}

namespace {

thread_local SyncBatch* t_batch = nullptr;

void sync_now(const std::string& path) {
  // Never waits at the open, whatever is found at the path (a FIFO).
  int fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

}  // namespace

void sync_appended(const std::string& path) {
  if (t_batch == nullptr) return sync_now(path);
  auto& paths = t_batch->paths_;
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

SyncBatch::SyncBatch() : outer_(t_batch) {
  if (outer_ == nullptr) t_batch = this;
}

SyncBatch::~SyncBatch() {
  if (outer_ != nullptr) return;
  t_batch = nullptr;
  for (const std::string& path : paths_) sync_now(path);
}

std::string unique_tmp_path(const std::string& path) {
  return fmt::format("{}.{}.{}.tmp", path, ::getpid(), g_tmp_counter.fetch_add(1));
}

int create_unique_tmp(const std::string& path, std::string& tmp, mode_t mode) {
  const HeldFolder dir(parent_of(path));
  if (!dir.held()) return -1;
  const int fd = create_unique_tmp_in(dir, name_of(path), tmp, mode);
  tmp = dir.path_of(tmp);
  return fd;
}

void remove_stale_tmps(const std::string& path, bool shared) {
  const HeldFolder dir(parent_of(path));
  const std::string base_name = name_of(path);
  const std::vector<std::string> found = dir.names([&](std::string_view name) {
    return name.starts_with(base_name) && name.ends_with(".tmp") && name.size() >= base_name.size() + 4;
  });
  for (const std::string& name : found) {
    const std::string_view mid = std::string_view(name).substr(base_name.size(), name.size() - base_name.size() - 4);
    if (mid.empty()) {
      if (shared) dir.remove(name);
    } else if (unique_mark(mid)) {
      remove_if_abandoned(dir, name);
    }
  }
}

namespace {

// The unique temporary files of the folder (unique_tmp_path), by name.
std::vector<std::string> unique_tmps_in(const HeldFolder& dir) {
  return dir.names([](std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    // ".<pid>.<n>" is what follows the target's name.
    const std::size_t last = name.rfind('.');
    const std::size_t pid_dot = last == std::string_view::npos || last == 0 ? std::string_view::npos : name.rfind('.', last - 1);
    return pid_dot != std::string_view::npos && pid_dot > 0 && unique_mark(name.substr(pid_dot));
  });
}

// Whether the regular file open at `fd` holds any of `needles`, read a
// chunk at a time.
bool holds_any(int fd, const std::vector<std::string>& needles) {
  std::size_t longest = 0;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  if (longest == 0) return false;
  constexpr std::size_t kChunk = 256 * 1024;
  std::string buf(kChunk + longest, '\0');
  std::size_t kept = 0;  // the end of the last chunk, where a needle may begin
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data() + kept, kChunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    const std::string_view have(buf.data(), kept + static_cast<std::size_t>(n));
    for (const std::string& needle : needles) {
      if (!needle.empty() && have.find(needle) != std::string_view::npos) return true;
    }
    kept = std::min(have.size(), longest - 1);
    std::memmove(buf.data(), have.data() + have.size() - kept, kept);
  }
}

}  // namespace

void remove_stale_tmps_in(const std::string& dir_path) {
  const HeldFolder dir(dir_path);
  for (const std::string& name : unique_tmps_in(dir)) remove_if_abandoned(dir, name);
}

std::vector<std::string> held_copies(const std::vector<std::string>& paths, const std::vector<std::string>& needles,
                                     std::chrono::system_clock::time_point since, double wait_sec) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(wait_sec);
  const auto may_hold_copy = [&](const std::string& file) {
    bool copy = false;
    remove_if_abandoned(HeldFolder(parent_of(file)), name_of(file), [&](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
      const auto written = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      copy = written >= since || holds_any(fd, needles);
    });
    return copy;
  };
  // The unique temporary files of the paths, one listing per folder.
  std::vector<std::string> copies;
  std::unordered_set<std::string> listed;
  for (const std::string& path : paths) {
    const std::string dir = parent_of(path);
    if (!listed.insert(dir).second) continue;
    for (const std::string& own : unique_tmps_in(HeldFolder(dir))) {
      const bool of_a_path = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
        const std::string_view name = std::string_view(p).substr(p.find_last_of('/') + 1);
        return parent_of(p) == dir && own.size() > name.size() + 4 && own.starts_with(name) &&
               unique_mark(own.substr(name.size(), own.size() - name.size() - 4));
      });
      if (of_a_path) copies.push_back(dir + "/" + own);
    }
  }
  std::erase_if(copies, [&](const std::string& file) { return !may_hold_copy(file); });
  // A live writer finishes with its file (renames it or removes it) in
  // its own time; polled, since a lock wait cannot be given a time limit.
  for (auto pause = std::chrono::milliseconds(5); !copies.empty() && Clock::now() < deadline;
       pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    std::this_thread::sleep_for(pause);
    std::erase_if(copies, [&](const std::string& file) { return !may_hold_copy(file); });
  }
  return copies;
}

DirFlock::DirFlock(const std::string& path) {
  fd_ = open_file(path, O_RDONLY | O_DIRECTORY);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

DirFlock::~DirFlock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

namespace {

// make_dirs of a path in a state folder (which ends at `state`): the
// project root must be there already; the state folder is checked before
// anything is made in it, and what is made is 0700 (state_folder.h). Each
// folder is made beneath the one before it, held (held_folder.h).
bool make_state_dirs(const std::string& path, std::size_t state) {
  const HeldFolder root = HeldFolder::project_root(path.substr(0, state - STATE_FOLDER_NAME.size()));
  if (!root.held() || !root.make_folder(STATE_FOLDER_NAME)) return false;
  if (std::optional<StateFolderProblem> problem = check_state_folder(path.substr(0, state))) {
    // Said in the check's words, which name the entry at fault (a ".lock"
    // that is a pipe), not the folder that was to be made.
    const int err = problem->err;
    set_last_refusal(std::move(problem));
    errno = err;
    return false;
  }
  return HeldFolder(path, /*make_missing=*/true).held();
}

}  // namespace

bool make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  const std::size_t state = state_folder_prefix(path);
  if (state != 0) return make_state_dirs(path, state);
  if (std::optional<StateFolderProblem> p = foreign_to_root(path)) return refuse_use(std::move(*p)) == 0;
  if (is_dir(path)) return true;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return path_call_failed(part, O_CREAT | O_DIRECTORY, errno) == 0;
    }
  }
  return is_dir(path);
}

// A link at the end is followed only outside a state folder, as opening
// the file would. The pin's folder and what lies in it are found from the
// path's normal form: "<pinned>/" is the pinned folder itself, not an
// empty name in it.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                   static_cast<long long>(st.st_size), nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (!file_status(path, st)) return std::nullopt;
  return stamp_of(st);
}

bool file_status(const std::string& spelled, struct stat& st) {
  if (!pinned(spelled)) return ::stat(spelled.c_str(), &st) == 0;
  const std::string path = normal_form(spelled);
  if (!pinned(parent_of(path))) {
    // The pinned folder itself.
    const HeldFolder dir(path);
    return dir.held() && ::fstat(dir.fd(), &st) == 0;
  }
  const HeldFolder dir(parent_of(path));
  if (!dir.held()) return false;
  const int follow = state_folder_prefix(path) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  return ::fstatat(dir.fd(), name_of(path).c_str(), &st, follow) == 0;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return file_status(path, st);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return file_status(path, st) && S_ISDIR(st.st_mode);
}

std::optional<long long> file_size(const std::string& path) {
  struct stat st {};
  if (!file_status(path, st)) return std::nullopt;
  return static_cast<long long>(st.st_size);
}

bool remove_file(const std::string& path) {
  if (state_folder_prefix(path) != 0) {
    const HeldFolder dir(parent_of(path));
    return dir.held() ? dir.remove(name_of(path)) : errno == ENOENT;
  }
  if (::unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}

bool rename_file(const std::string& from, const std::string& to) {
  if (state_folder_prefix(from) == 0 && state_folder_prefix(to) == 0) return ::rename(from.c_str(), to.c_str()) == 0;
  const HeldFolder from_dir(parent_of(from));
  if (!from_dir.held()) return false;
  if (parent_of(to) == from_dir.path()) return from_dir.rename(name_of(from), name_of(to));
  const HeldFolder to_dir(parent_of(to));
  return to_dir.held() && ::renameat(from_dir.fd(), name_of(from).c_str(), to_dir.fd(), name_of(to).c_str()) == 0;
}

}  // namespace tamberlow::base
