#include "engine/base/path_locks.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/hash.h"
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/open_file.h"
#include "engine/base/own_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_norm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tamberlow::base {

// The parts of a held lock, named outside an anonymous namespace because
// PathLock::Held holds them.
namespace path_lock_parts {

// One open description of a folder's lock file, shared by the locks of
// this process that reach the folder by one path; closed when the last of
// them lets go of it.
struct LockFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // Opened to write; false for one opened to read, whose bytes are held
  // shared and which cannot be stamped.
  bool writable = true;
  // Its stamp names it: locks may be taken in it (see the header).
  std::atomic<bool> stamped{false};
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

// One lock inside the process: its mutex, and whether a thread holds it.
struct Slot {
  std::mutex mu;
  std::atomic<bool> held{false};
  std::atomic<std::thread::id> owner{};  // of a lock of a missing folder
};

// What this process holds of one folder: while `holders` > 0 it holds a
// shared flock of the folder through `dir_fd`, and every lock it holds
// there is a byte of `cur`.
struct Gate {
  std::mutex mu;
  std::condition_variable drained;  // holders came down to 0
  int dir_fd = -1;
  int holders = 0;
  std::shared_ptr<LockFile> cur;
  std::vector<std::pair<std::thread::id, int>> by_thread;  // holders per thread
  unsigned generation = 0;  // the registry's, when the fields were last right
};

}  // namespace path_lock_parts

namespace {

using path_lock_parts::Gate;
using path_lock_parts::LockFile;
using path_lock_parts::Slot;

// Lock files kept open at most; past it those no lock holds are closed.
constexpr std::size_t kOpenCap = 512;
// Times a lock file may be found replaced while one lock is taken before
// the lock is refused.
constexpr int kReplacedCap = 1000;

// Slots, gates and lock files are found by the folder's key: its device
// and inode ("#<dev>:<ino>"), whatever path reached it, so that two folders
// one path text led to never share one; a folder that does not exist has
// no identity, and its locks (this process's alone) are found by its
// canonical path.
struct Registry {
  std::mutex guard;
  // Neither is ever freed: a lock may be held during exit.
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots;
  std::unordered_map<std::string, std::unique_ptr<Gate>> gates;
  std::unordered_map<std::string, std::shared_ptr<LockFile>> files;
  // Set in a child made by fork: `files` holds its parent's descriptions,
  // closed, and is emptied at the child's first lock.
  bool reopen = false;
  // Counts forks into children: a gate of an older one is its parent's.
  std::atomic<unsigned> generation{0};
};

Registry& registry();

// A child made by fork shares the open descriptions of its parent, and so
// their locks: held through them, a lock of the child would not keep the
// parent out, nor end with the child, and its unlock would end the
// parent's. The child opens lock files and folders anew. Between fork and
// exec a child may neither allocate nor free (another thread of the parent
// may have held the allocator's lock), so it only closes what it inherited
// here and forgets the rest at its first lock.
void before_fork() { registry().guard.lock(); }
void after_fork_in_parent() { registry().guard.unlock(); }
void after_fork_in_child() {
  Registry& r = registry();
  for (auto& [path, lf] : r.files) {
    if (lf->fd >= 0) ::close(lf->fd);
    lf->fd = -1;
  }
  for (auto& [path, gate] : r.gates) {
    if (gate->dir_fd >= 0) ::close(gate->dir_fd);
    gate->dir_fd = -1;
    // A thread of the parent may have held it; none of them is here.
    new (&gate->mu) std::mutex;
  }
  r.generation.fetch_add(1);
  r.reopen = true;
  r.guard.unlock();
}

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;  // never destroyed: locks may be taken during exit
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *r;
}

// The byte of the lock file that stands for `name`: 0 for the folder's
// own lock, the others spread over 2^60 bytes by a hash of the name, so
// that two names of one folder sharing a byte is out of reach.
off_t byte_of(std::string_view name) {
  if (name.empty()) return 0;
  return static_cast<off_t>(16 + (fnv1a64(name) >> 4));
}

// The key of a folder held: its identity.
std::string folder_key(const HeldFolder& folder) {
  const auto [dev, ino] = folder.identity();
  return fmt::format("#{}:{}", dev, ino);
}

std::string slot_key(const std::string& folder, off_t byte) {
  std::string key = folder;
  key += '\0';
  key += std::to_string(byte);
  return key;
}

Slot& slot_of(const std::string& folder, off_t byte) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto& slot = r.slots[slot_key(folder, byte)];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

// The slot when one was ever made; null otherwise.
Slot* slot_if_made(const std::string& folder, off_t byte) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto it = r.slots.find(slot_key(folder, byte));
  return it == r.slots.end() ? nullptr : it->second.get();
}

// Locks of folders that did not exist when they were taken, held now.
std::atomic<int> g_missing_held{0};

Gate& gate_of(const std::string& folder) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto& gate = r.gates[folder];
  if (!gate) {
    gate = std::make_unique<Gate>();
    gate->generation = r.generation.load();
  }
  return *gate;
}

// Brings a gate a child inherited back to what the child holds: nothing.
// Called with the gate's mutex held.
void own_gate(Gate& g) {
  const unsigned now = registry().generation.load();
  if (g.generation == now) return;
  g.generation = now;
  g.holders = 0;
  g.cur.reset();
  g.by_thread.clear();
}

// --- Refusals ---------------------------------------------------------------

// Logs `message` the first time it is met, then throws it.
[[noreturn]] void refuse(int err, const std::string& message) {
  log_once(message);
  throw LockRefused(err, message);
}

[[noreturn]] void refuse_file(const std::string& dir, const std::string& path, int err, const std::string& why) {
  refuse(err, "cannot lock " + dir + ": " + why + ". Nothing is written there without its lock: remove " + path +
                  " (it holds no data), and the next write makes it anew.");
}

// The lock file of `folder` (named `dir`; the file `path`) could not be
// opened to write: the open failed with `err`. Says the cause and a step
// that mends it: removing the file only where the file itself is the cause.
[[noreturn]] void refuse_unwritable(const HeldFolder& folder, const std::string& dir, const std::string& path, int err) {
  if (err == 0) err = EIO;
  // A rule of the memory folder, or root's file this user may not write:
  // said in the rule's words by the caller, which logs it.
  if (const std::optional<StateFolderProblem>& refusal = last_refusal()) throw LockRefused(err, refusal->what);
  struct stat st {};
  const bool there = ::fstatat(folder.fd(), std::string(LOCK_FILE_NAME).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && !S_ISREG(st.st_mode)) {
    refuse_file(dir, path, err, path + " is " + entry_kind(st.st_mode) + ", not a regular file");
  }
  const std::string failed = "cannot lock " + dir + ": cannot " + (there ? "open " : "make ") + path +
                             (there ? " to write: " : ": ") + std::strerror(err) + ". ";
  if (there && st.st_uid != ::geteuid() && (err == EACCES || err == EPERM)) {
    // Left by a run as another user (root's, under sudo): removing it
    // needs that user too, and the folder may hold more of theirs.
    refuse(err, failed + "It is owned by " + user_name_of(st.st_uid) + ": run `sudo chown -R " + user_name_of(::geteuid()) +
                    " " + dir + "` to write there again.");
  }
  if (err == EROFS) {
    refuse(err, failed + "Nothing is written on a read-only file system: mount it read-write to write there.");
  }
  if (err == ENOSPC || err == EDQUOT) {
    refuse(err, failed + "Nothing is written there without its lock: free space on its file system, then write again.");
  }
  if (!there && (err == EACCES || err == EPERM)) {
    refuse(err, failed + "Nothing is written there without its lock: let this user write in " + dir + ".");
  }
  if (!there) refuse(err, failed + "Nothing is written there without its lock: mend the cause, then write again.");
  refuse_file(dir, path, err, "cannot open " + path + " to write: " + std::strerror(err));
}

// Whether an open failed with `err` only for being asked to write.
bool write_denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

[[noreturn]] void refuse_locks(const std::string& dir, int err) {
  refuse(err, "cannot lock " + dir + ": file locks fail there (" + std::strerror(err) +
                  "). Nothing is written there without them: keep the project on a file system that has them.");
}

// --- Lock files -------------------------------------------------------------

// The first line of a lock file that may be used.
std::string stamp_of(ino_t ino) { return "lock file " + std::to_string(ino) + "\n"; }

bool stamp_found(const LockFile& lf) {
  const std::string want = stamp_of(lf.ino);
  char buf[64];
  const ssize_t n = ::pread(lf.fd, buf, sizeof buf, 0);
  return n >= static_cast<ssize_t>(want.size()) && std::string_view(buf, want.size()) == want;
}

// Why lock_file gave no file.
enum class NoFile {
  kFolderGone,  // the folder (or, not to be made, the file) is not there
  kUnopenable,  // a read found none it could open or make (see the header)
};

constexpr int kLockFileFlags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// The open lock file of the folder `folder` (known by `key`, named `dir`),
// opened (and made, unless `make` is false) when this process has none fit
// for `use`; null, saying why in `none`, when the folder is gone (or, with
// `make` false, the file is not there), or a read can open or make none.
// Refuses one that cannot be used.
std::shared_ptr<LockFile> lock_file(const std::string& key, const HeldFolder& folder, const std::string& dir,
                                    LockUse use, bool make = true, NoFile* none = nullptr) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.guard);
    if (r.reopen) {
      r.files.clear();
      r.reopen = false;
    }
    auto it = r.files.find(key);
    if (it != r.files.end() && (use == LockUse::kRead || it->second->writable)) return it->second;
  }
  const std::string path = folder.path_of(LOCK_FILE_NAME);
  auto lf = std::make_shared<LockFile>();
  // Only the opens below may set the refusal a failure of theirs says; one
  // that is not a failure of this lock is put back.
  std::optional<StateFolderProblem> refusal_before = last_refusal();
  clear_last_refusal();
  const auto none_here = [&](NoFile why) {
    set_last_refusal(std::move(refusal_before));
    if (none != nullptr) *none = why;
    return nullptr;
  };
  // A folder replaced under a request that only reads is read as it was and
  // changed in no way: its lock file only to read, if it has one.
  lf->fd = folder.replaced() ? -1 : folder.open(LOCK_FILE_NAME, O_RDWR | (make ? O_CREAT : 0) | kLockFileFlags, 0600);
  if (lf->fd < 0 && folder.replaced()) {
    lf->fd = folder.open(LOCK_FILE_NAME, O_RDONLY | kLockFileFlags);
    if (lf->fd < 0) return none_here(NoFile::kUnopenable);
    lf->writable = false;
  } else if (lf->fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return none_here(NoFile::kFolderGone);
    const std::optional<StateFolderProblem>& refusal = last_refusal();
    if (use == LockUse::kWrite || !write_denied(err) || (refusal && !refusal->use_only())) {
      refuse_unwritable(folder, dir, path, err);
    }
    clear_last_refusal();
    lf->fd = folder.open(LOCK_FILE_NAME, O_RDONLY | kLockFileFlags);
    if (lf->fd < 0) {
      const int read_err = errno;
      const std::optional<StateFolderProblem>& read_refusal = last_refusal();
      if (read_refusal && !read_refusal->use_only()) throw LockRefused(read_err, read_refusal->what);
      if (read_err != ENOENT && !write_denied(read_err)) refuse_unwritable(folder, dir, path, read_err);
      return none_here(NoFile::kUnopenable);
    }
    lf->writable = false;
  }
  set_last_refusal(std::move(refusal_before));
  struct stat st {};
  if (::fstat(lf->fd, &st) != 0) {
    const int err = errno;
    refuse_file(dir, path, err, "cannot examine " + path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) refuse_file(dir, path, EINVAL, path + " is " + entry_kind(st.st_mode) + ", not a regular file");
  lf->dev = st.st_dev;
  lf->ino = st.st_ino;
  lf->stamped = stamp_found(*lf);
  std::lock_guard<std::mutex> g(r.guard);
  if (r.files.size() >= kOpenCap) std::erase_if(r.files, [](const auto& kv) { return kv.second.use_count() == 1; });
  auto [it, added] = r.files.emplace(key, lf);
  // A write replaces one opened to read; otherwise another thread's, when
  // it opened the file first.
  if (!added && lf->writable && !it->second->writable) it->second = lf;
  return it->second;
}

// Forgets `lf` as the lock file of the folder `key`: it was deleted or
// replaced since it was opened, and the next lock opens what is there now.
void forget(const std::string& key, const std::shared_ptr<LockFile>& lf) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto it = r.files.find(key);
  if (it != r.files.end() && it->second == lf) r.files.erase(it);
}

// Whether `lf` is the lock file of `folder` now.
bool still_at(const HeldFolder& folder, const LockFile& lf) {
  struct stat st {};
  return ::fstatat(folder.fd(), std::string(LOCK_FILE_NAME).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == lf.dev && st.st_ino == lf.ino;
}

// --- The folder's flock -----------------------------------------------------

// A new description of the folder held, for its flock (a flock belongs to
// one description).
int open_folder(const HeldFolder& folder, const std::string& dir) {
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse_locks(dir, errno);
  return fd;
}

void flock_or_refuse(int fd, int how, const std::string& dir) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) refuse_locks(dir, errno);
  }
}

// Stamps the lock file of the folder once no process holds a lock of it in
// any lock file: under the folder's exclusive flock, whatever file is there
// then is the only one in use from then on.
void stamp_when_free(const std::string& key, const HeldFolder& folder, const std::string& dir) {
  const UniqueFd held(open_folder(folder, dir));
  flock_or_refuse(held.get(), LOCK_EX, dir);
  const std::string path = folder.path_of(LOCK_FILE_NAME);
  for (int tries = 0; tries < 8; ++tries) {
    const std::shared_ptr<LockFile> lf = lock_file(key, folder, dir, LockUse::kWrite);
    if (!lf) return;
    if (!still_at(folder, *lf)) {
      forget(key, lf);
      continue;
    }
    if (lf->stamped) return;
    if (!stamp_found(*lf)) {
      const std::string stamp = stamp_of(lf->ino);
      errno = 0;
      if (::pwrite(lf->fd, stamp.data(), stamp.size(), 0) != static_cast<ssize_t>(stamp.size())) {
        const int err = errno == 0 ? EIO : errno;
        refuse_file(dir, path, err, "cannot write " + path + ": " + std::strerror(err));
      }
    }
    lf->stamped = true;
    return;
  }
}

// The count of `me`'s locks in the folder, made 0 when `make` and none.
int* threads_holders(Gate& g, std::thread::id me, bool make) {
  for (auto& [id, n] : g.by_thread) {
    if (id == me) return &n;
  }
  return make ? &g.by_thread.emplace_back(me, 0).second : nullptr;
}

// The threads that lent this one their locks (LentLocks).
thread_local std::vector<std::thread::id> t_lenders;

// Whether `thread` is this one or lent it its locks.
bool me_or_lender(std::thread::id thread) {
  return thread == std::this_thread::get_id() || std::find(t_lenders.begin(), t_lenders.end(), thread) != t_lenders.end();
}

// Whether a thread that lent this one its locks holds one in the folder.
bool lender_holds(Gate& g) {
  return std::any_of(t_lenders.begin(), t_lenders.end(),
                     [&](std::thread::id lender) { return threads_holders(g, lender, false) != nullptr; });
}

// Counts one more lock of this thread in the folder, whose bytes are in
// `lf`; the first one takes the folder's shared flock. Waits first when
// this process's other holders use another file. Called holding no lock
// of the folder.
void enter(Gate& g, const std::shared_ptr<LockFile>& lf, const HeldFolder& folder, const std::string& dir) {
  std::unique_lock<std::mutex> hold(g.mu);
  own_gate(g);
  g.drained.wait(hold, [&] { return g.holders == 0 || g.cur == lf; });
  if (g.holders == 0) {
    // Waits only while a lock file is being stamped, which is quick.
    const int fd = open_folder(folder, dir);
    try {
      flock_or_refuse(fd, LOCK_SH, dir);
    } catch (...) {
      ::close(fd);
      throw;
    }
    g.dir_fd = fd;
    g.cur = lf;
  }
  ++g.holders;
  ++*threads_holders(g, std::this_thread::get_id(), true);
}

// The lock file of this thread's locks in the folder, counting one more;
// null when neither it nor a thread that lent it its locks holds one.
std::shared_ptr<LockFile> enter_again(Gate& g) {
  std::lock_guard<std::mutex> hold(g.mu);
  own_gate(g);
  if (g.holders == 0) return nullptr;
  const std::thread::id me = std::this_thread::get_id();
  int* mine = threads_holders(g, me, false);
  if (mine == nullptr && lender_holds(g)) mine = threads_holders(g, me, true);
  if (mine == nullptr) return nullptr;
  ++*mine;
  ++g.holders;
  return g.cur;
}

void leave(Gate& g, std::thread::id thread, unsigned generation) {
  std::lock_guard<std::mutex> hold(g.mu);
  if (g.generation != generation || registry().generation.load() != generation) return;  // the parent's
  if (int* mine = threads_holders(g, thread, false); mine != nullptr && --*mine == 0) {
    std::erase_if(g.by_thread, [&](const auto& t) { return t.first == thread; });
  }
  if (--g.holders > 0) return;
  ::close(g.dir_fd);  // lets the folder's flock go
  g.dir_fd = -1;
  g.cur.reset();
  g.drained.notify_all();
}

// --- Bytes ------------------------------------------------------------------

struct flock byte_range(short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

// Takes the byte of `lf`, waiting for whoever holds it: shared in a file
// opened to read, else alone; the errno when the file system keeps no
// record locks, else 0.
int lock_byte(const LockFile& lf, off_t byte) {
  struct flock fl = byte_range(lf.writable ? F_WRLCK : F_RDLCK, byte);
  while (::fcntl(lf.fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void unlock_byte(int fd, off_t byte) {
  struct flock fl = byte_range(F_UNLCK, byte);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Whether a process holds a lock of the folder in any lock file (it holds
// the folder's shared flock).
bool folder_in_use(const HeldFolder& folder) {
  const UniqueFd fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

struct PathLock::Held {
  path_lock_parts::Slot* slot = nullptr;
  path_lock_parts::Gate* gate = nullptr;  // null: this process alone is kept out
  std::shared_ptr<path_lock_parts::LockFile> file;
  off_t byte = 0;
  std::thread::id thread;
  unsigned generation = 0;
  // The folder locked: what its holder does in it while it holds the lock
  // is done in that folder, whatever its path leads to meanwhile.
  FolderPin pin;
  bool missing = false;  // the folder was not there: `slot` is its path's
};

namespace {

// A file's lock is in the lock file of its folder, under its own name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Takes `held`'s byte in `lf`, its slot's mutex first; on failure lets go
// of both and of the gate, and refuses.
void take_byte(PathLock::Held& held, const std::shared_ptr<LockFile>& lf, Gate& g, const std::string& dir) {
  held.slot->mu.lock();
  if (const int err = lock_byte(*lf, held.byte); err != 0) {
    held.slot->mu.unlock();
    leave(g, held.thread, held.generation);
    refuse_locks(dir, err);
  }
}

void let_go_missing(Slot& slot) {
  slot.held.store(false);
  slot.owner.store(std::thread::id());
  g_missing_held.fetch_sub(1);
  slot.mu.unlock();
}

// Waits until the lock `byte` of the folder `dir`, taken while the folder
// was missing, is let go by another thread than this one or its lenders.
void wait_for_missing_holder(const std::string& dir, off_t byte) {
  Slot* slot = slot_if_made(canonical_dir(dir), byte);
  if (slot == nullptr || !slot->held.load() || me_or_lender(slot->owner.load())) return;
  slot->mu.lock();
  slot->mu.unlock();
}

// Whether the folder held is still the one at its path `dir` (a removed
// one is not, whatever is made there since).
bool still_there(const HeldFolder& folder, const std::string& dir) {
  struct stat held {}, now {};
  return ::fstat(folder.fd(), &held) == 0 && held.st_nlink > 0 && ::stat(dir.c_str(), &now) == 0 &&
         now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// Refuses a lock in `dir`, which a request (or the thread's own lock of it)
// reached and another folder replaced since, in the words every such
// refusal says.
[[noreturn]] void refuse_replaced(const std::string& dir) {
  refuse_use(replaced_folder_problem(dir));
  throw LockRefused(ESTALE, last_refusal()->what);
}

// The folder `dir` pinned for a lock in it; not held when it does not
// exist. Refuses a folder that is there but cannot be opened: one the
// memory folder's rules refuse, or root's that this user may not open, in
// the rules' words (its caller says them), since its file locks may work
// well; one found replaced during the request, naming it.
FolderPin pin_for_lock(const std::string& dir) {
  FolderPin pin(dir);
  if (pin.held()) return pin;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return pin;
  if (const std::optional<StateFolderProblem>& refusal = last_refusal()) throw LockRefused(err, refusal->what);
  refuse_locks(dir, err);
}

}  // namespace

PathLock::PathLock(const std::string& path, LockUse use) : PathLock(split_path(path), use) {}

PathLock::PathLock(const std::pair<std::string, std::string>& dir_and_name, LockUse use)
    : PathLock(dir_and_name.first, dir_and_name.second, use) {}

PathLock::PathLock(const std::string& dir, std::string_view name, LockUse use) : held_(std::make_unique<Held>()) {
  Held& h = *held_;
  h.byte = byte_of(name);
  h.thread = std::this_thread::get_id();
  for (int replaced = 0;; ++replaced) {
    FolderPin pin = pin_for_lock(dir);
    if (replaced == kReplacedCap) {
      // Said as the lock file's churn only when the folder stayed.
      if (!pin.held() || !still_there(pin.folder(), dir)) refuse_replaced(dir);
      const std::string path = join_path(dir, LOCK_FILE_NAME);
      refuse_file(dir, path, EAGAIN, path + " was replaced " + std::to_string(kReplacedCap) + " times while a lock was taken");
    }
    if (!pin.held()) {
      // No folder: nothing of it can be written by another process either.
      h.slot = &slot_of(canonical_dir(dir), h.byte);
      h.slot->mu.lock();
      h.slot->owner.store(h.thread);
      g_missing_held.fetch_add(1);
      h.slot->held.store(true);
      // The holder this thread queued behind may have made it: then the
      // lock must be the folder's own, or this thread's next lock in the
      // folder could wait on threads that wait on this one. Looked at once
      // the lock is marked held: a thread that found the folder made
      // before that waits for no mark, and this one finds it made.
      if (is_dir(dir)) {
        let_go_missing(*h.slot);
        continue;
      }
      h.missing = true;
      return;
    }
    const HeldFolder& folder = pin.folder();
    if (use == LockUse::kWrite && folder.replaced()) {
      folder.refuse_change();
      throw LockRefused(errno, last_refusal()->what);
    }
    // A holder of the lock from before the folder was made (by that holder,
    // as a rule) is waited for: it holds the lock by the folder's path.
    if (g_missing_held.load() > 0) wait_for_missing_holder(dir, h.byte);
    const std::string key = folder_key(folder);
    h.slot = &slot_of(key, h.byte);
    Gate& g = gate_of(key);
    h.generation = registry().generation.load();

    // More locks of a thread that holds one of the folder are bytes of the
    // same file: the newcomers of a new one wait for this thread.
    std::shared_ptr<LockFile> lf = enter_again(g);
    if (lf) {
      if (use == LockUse::kWrite && !lf->writable) {
        // This thread reads the folder through a lock file it could not
        // write; the write says why it cannot.
        leave(g, h.thread, h.generation);
        const std::string path = folder.path_of(LOCK_FILE_NAME);
        const UniqueFd fd(folder.open(LOCK_FILE_NAME, O_RDWR | kLockFileFlags));
        if (fd.get() < 0) refuse_unwritable(folder, dir, path, errno);
        refuse(EAGAIN, "cannot lock " + dir + " to write: this thread holds it to read through " + path +
                           ", opened when it could not be written. Write again once the read is done.");
      }
      take_byte(h, lf, g, dir);
    } else {
      NoFile none = NoFile::kFolderGone;
      lf = lock_file(key, folder, dir, use, true, &none);
      if (!lf && none == NoFile::kFolderGone) {
        // The folder went meanwhile: found again by its path, unless a pin
        // holds it, which would hand out the folder gone once more.
        if (pinned(dir) && !still_there(folder, dir)) refuse_replaced(dir);
        continue;
      }
      if (!lf || (!lf->stamped && (!lf->writable || folder.replaced()))) {
        // A read with no lock file it can use (nor stamp, in a replaced
        // folder) holds the folder in this process alone (see the header).
        h.slot->mu.lock();
        h.pin = std::move(pin);
        h.slot->held.store(true, std::memory_order_release);
        return;
      }
      if (!lf->stamped) {
        stamp_when_free(key, folder, dir);
        continue;
      }
      enter(g, lf, folder, dir);
      take_byte(h, lf, g, dir);
      // The byte counts only in the file that is there once it is held.
      if (!still_at(folder, *lf)) {
        unlock_byte(lf->fd, h.byte);
        h.slot->mu.unlock();
        leave(g, h.thread, h.generation);
        forget(key, lf);
        continue;
      }
    }
    h.gate = &g;
    h.file = std::move(lf);
    h.pin = std::move(pin);
    h.slot->held.store(true, std::memory_order_release);
    return;
  }
}

PathLock::~PathLock() {
  if (!held_) return;
  Held& h = *held_;
  if (h.missing) {
    let_go_missing(*h.slot);
    return;
  }
  h.slot->held.store(false, std::memory_order_release);
  if (h.file) unlock_byte(h.file->fd, h.byte);
  if (h.gate != nullptr) leave(*h.gate, h.thread, h.generation);
  h.slot->mu.unlock();
}

PathLock::PathLock(PathLock&& other) noexcept = default;

std::vector<std::thread::id> locks_to_lend() {
  std::vector<std::thread::id> lenders = t_lenders;
  lenders.push_back(std::this_thread::get_id());
  return lenders;
}

LentLocks::LentLocks(std::vector<std::thread::id> lenders) : before_(std::move(t_lenders)) {
  t_lenders = std::move(lenders);
}

LentLocks::~LentLocks() { t_lenders = std::move(before_); }

bool PathLock::spans_processes() const { return held_ && held_->file != nullptr; }

bool lock_is_held(const std::string& dir, std::string_view name) {
  const off_t byte = byte_of(name);
  const HeldFolder folder(dir);
  if (!folder.held() || g_missing_held.load() > 0) {
    const Slot* by_path = slot_if_made(canonical_dir(dir), byte);
    if (by_path != nullptr && by_path->held.load()) return true;
    if (!folder.held()) return false;
  }
  const std::string key = folder_key(folder);
  if (slot_of(key, byte).held.load(std::memory_order_acquire)) return true;
  Gate& g = gate_of(key);
  std::shared_ptr<LockFile> lf;
  {
    std::lock_guard<std::mutex> hold(g.mu);
    own_gate(g);
    if (g.holders > 0) lf = g.cur;  // where every lock of the folder is now
  }
  if (!lf) {
    try {
      lf = lock_file(key, folder, dir, LockUse::kRead, /*make=*/false);
    } catch (const std::system_error&) {
      return false;  // nobody can lock there
    }
    // A holder of a deleted or replaced lock file may still hold it.
    if (!lf || !lf->stamped || !still_at(folder, *lf)) return folder_in_use(folder);
  }
  struct flock fl = byte_range(F_WRLCK, byte);
  if (::fcntl(lf->fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace tamberlow::base
