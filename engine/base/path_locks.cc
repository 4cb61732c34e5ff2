#include "engine/base/path_locks.h"

#include "engine/base/hash.h"
#include "engine/base/log.h"
#include "engine/base/open_file.h"
#include "engine/base/path_identity.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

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
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

// One lock inside the process: its mutex, and whether a thread holds it.
struct Slot {
  std::mutex mu;
  std::atomic<bool> held{false};
};

}  // namespace path_lock_parts

namespace {

using path_lock_parts::LockFile;
using path_lock_parts::Slot;

// Lock files kept open at most; past it those no lock holds are closed.
constexpr std::size_t kOpenCap = 512;

struct Registry {
  std::mutex guard;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots;  // never freed: a lock may be held during exit
  std::unordered_map<std::string, std::shared_ptr<LockFile>> files;
  // Set in a child made by fork: `files` holds its parent's descriptions,
  // closed, and is emptied at the child's first lock.
  bool reopen = false;
};

Registry& registry();

// A child made by fork shares the open descriptions of its parent, and so
// their locks: held through them, a lock of the child would not keep the
// parent out, nor end with the child. The child opens lock files anew.
// Between fork and exec a child may neither allocate nor free (another
// thread of the parent may have held the allocator's lock), so it only
// closes what it inherited here and forgets it at its first lock.
void before_fork() { registry().guard.lock(); }
void after_fork_in_parent() { registry().guard.unlock(); }
void after_fork_in_child() {
  Registry& r = registry();
  for (auto& [path, lf] : r.files) {
    if (lf->fd >= 0) ::close(lf->fd);
    lf->fd = -1;
  }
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

std::string lock_file_path(const std::string& dir) {
  const std::string real = canonical_dir(dir);
  return real.ends_with('/') ? real + std::string(LOCK_FILE_NAME) : real + "/" + std::string(LOCK_FILE_NAME);
}

Slot& slot_of(const std::string& lock_path, off_t byte) {
  std::string key = lock_path;
  key += '\0';
  key += std::to_string(byte);
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto& slot = r.slots[key];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

// The open lock file at `path`, opened (and made, unless `make` is false)
// when this process has none; null when it cannot be (no such folder, no
// right to write there, a link in its place).
std::shared_ptr<LockFile> lock_file(const std::string& path, bool make = true) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.guard);
    if (r.reopen) {
      r.files.clear();
      r.reopen = false;
    }
    auto it = r.files.find(path);
    if (it != r.files.end()) return it->second;
  }
  auto lf = std::make_shared<LockFile>();
  lf->fd = open_file(path, O_RDWR | (make ? O_CREAT : 0) | O_NOFOLLOW | O_NOCTTY, 0600);
  struct stat st {};
  if (lf->fd < 0 || ::fstat(lf->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  lf->dev = st.st_dev;
  lf->ino = st.st_ino;
  std::lock_guard<std::mutex> g(r.guard);
  if (r.files.size() >= kOpenCap) std::erase_if(r.files, [](const auto& kv) { return kv.second.use_count() == 1; });
  auto [it, added] = r.files.emplace(path, lf);
  return it->second;  // another thread's, when it opened the file first
}

// Forgets `lf` as the lock file at `path`: the folder was removed or made
// anew since it was opened, and the next lock opens what is there now.
void forget(const std::string& path, const std::shared_ptr<LockFile>& lf) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.guard);
  auto it = r.files.find(path);
  if (it != r.files.end() && it->second == lf) r.files.erase(it);
}

bool still_at(const std::string& path, const LockFile& lf) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == lf.dev && st.st_ino == lf.ino;
}

struct flock byte_range(short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

// Takes the byte, waiting for whoever holds it; false when the file
// system keeps no record locks.
bool lock_byte(int fd, off_t byte) {
  struct flock fl = byte_range(F_WRLCK, byte);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) log_line("file locks unavailable, writers are kept apart within this process only");
    return false;
  }
  return true;
}

void unlock_byte(int fd, off_t byte) {
  struct flock fl = byte_range(F_UNLCK, byte);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

struct PathLock::Held {
  path_lock_parts::Slot* slot = nullptr;
  std::shared_ptr<path_lock_parts::LockFile> file;  // null: this process alone is kept out
  off_t byte = 0;
};

namespace {

// A file's lock is in the lock file of its folder, under its own name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

PathLock::PathLock(const std::string& path) : PathLock(split_path(path)) {}

PathLock::PathLock(const std::pair<std::string, std::string>& dir_and_name)
    : PathLock(dir_and_name.first, dir_and_name.second) {}

PathLock::PathLock(const std::string& dir, std::string_view name) : held_(std::make_unique<Held>()) {
  const std::string path = lock_file_path(dir);
  held_->byte = byte_of(name);
  held_->slot = &slot_of(path, held_->byte);
  held_->slot->mu.lock();
  // The folder may be removed or made anew while a lock of it is awaited:
  // the byte counts only in the file that is there once it is held.
  for (int tries = 0; tries < 8; ++tries) {
    std::shared_ptr<LockFile> lf = lock_file(path);
    if (!lf || !lock_byte(lf->fd, held_->byte)) break;
    if (still_at(path, *lf)) {
      held_->file = std::move(lf);
      break;
    }
    unlock_byte(lf->fd, held_->byte);
    forget(path, lf);
  }
  held_->slot->held.store(true, std::memory_order_release);
}

PathLock::~PathLock() {
  if (!held_) return;
  held_->slot->held.store(false, std::memory_order_release);
  if (held_->file) unlock_byte(held_->file->fd, held_->byte);
  held_->slot->mu.unlock();
}

PathLock::PathLock(PathLock&& other) noexcept = default;

bool PathLock::spans_processes() const { return held_ && held_->file != nullptr; }

bool lock_is_held(const std::string& dir, std::string_view name) {
  const std::string path = lock_file_path(dir);
  const off_t byte = byte_of(name);
  if (slot_of(path, byte).held.load(std::memory_order_acquire)) return true;
  const std::shared_ptr<LockFile> lf = lock_file(path, /*make=*/false);
  if (!lf) return false;
  struct flock fl = byte_range(F_WRLCK, byte);
  if (::fcntl(lf->fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace tamberlow::base
