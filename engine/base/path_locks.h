// Locks on the files and folders of this system's state, shared by every
// thread and every process that writes them, whatever path leads there.
//
// A rewrite reads a file, writes a replacement and renames it over the
// original; an append that lands between the read and the rename would be
// lost with the old file. Every writer of such a file (line appends and
// whole-file rewrites alike) holds the lock of its path for the whole
// operation, so the two never interleave; work that reads a folder and
// writes back what it decided holds the folder's own lock (FolderLock).
//
// The locks belong to the folder itself, not to a path text: each is a
// byte of the folder's lock file ".lock", held as a record lock of an open
// file description. Every process that writes the folder, and every path
// that reaches it (a symbolic link, a bind mount, a project moved with a
// link left behind), locks the same byte of the same file, and the kernel
// lets the lock go when its holder dies. Inside a process a mutex per lock
// comes first: threads queue on it, and only the thread that holds it
// waits on the file, through one description of the lock file that the
// process keeps open. The mutexes, the process's hold of a folder and its
// lock file are found by the folder's device and inode, never by a path
// text: two folders that one path led to in turn (a folder exchanged for
// another, or for a link, while locks are taken) have locks of their own,
// and no thread waits for one that a thread holds in the other.
//
// The lock's path is walked once, when the lock is taken, and the folder
// it led to is held by a descriptor (a FolderPin, folder_pin.h) until the
// lock is let go: the lock file is reached beneath it, and what the holder
// and the helper threads it lends its locks to read, write and lock in
// that folder meanwhile is done in it, wherever its path leads by then.
//
// The lock file may be deleted, or another made in its place, while a lock
// in it is held (a sync tool, a user "unsticking" it): a newcomer would then
// lock the same byte of a new file beside the holder. So a lock file is
// used only once it is stamped (its first line names its own inode), and
// it is stamped only under an exclusive flock of the folder itself, which
// nothing can delete while it holds files; every process holds a shared
// flock of the folder while it holds any of its locks. A new lock file
// therefore waits until every holder of an old one has let go, and a
// holder that finds the file at the path replaced once it holds its byte
// lets go and starts again. A thread that already holds a lock of the
// folder takes more in the same file, never waiting for a new one.
//
// A lock that cannot be taken across processes refuses the write: the
// constructor throws std::system_error naming the lock file, why, and
// what to do (a ".lock" that is a folder, a pipe or a link, a read-only
// file system, a file system whose file locks fail), and logs it once; a
// lock file or folder that a project's memory folder's rules refuse, or
// root's that this user may not write or open, throws that refusal's
// words (last_refusal, held_folder.h), which its caller says; so is a
// folder found replaced during the request that pinned it, and one that a
// pin holds and that was removed since (the pin would hand it out again,
// its lock file gone each time), and a write in a folder that a request
// that only reads goes on reading where another replaced it
// (HeldFolder::replaced). Only a folder
// that does not exist has no lock file: its locks hold within the process
// alone (found by its canonical path), so a writer that makes a folder
// makes it before it takes a lock in it. A thread that queued for such a
// lock looks again once it has it, and takes the folder's own when the
// folder was made meanwhile.
//
// A read (LockUse::kRead) serves whatever the folder lets it read. Where
// the lock file cannot be opened to write (a read-only file system, root's
// file from a run under sudo), or may not be (a replaced folder), the read holds its byte shared through a
// description opened to read, which keeps out every writer that holds it
// exclusively; where no lock file can be opened or made at all (none on a
// read-only file system, root's that this user may not read), or one
// opened to read was never stamped, the read's lock holds within this
// process alone: nothing writes on a read-only file system, and a writer
// elsewhere replaces files whole and appends whole lines, so the read finds
// each file as it was before or after the write.
//
// A helper thread that a holder waits for (run_together) works with the
// holder's locks lent to it (LentLocks): its locks in a folder where the
// holder holds one are bytes of the holder's file too. Were the file at
// the path replaced meanwhile, the helper would otherwise wait for the new
// file, which waits for the holder to let go, which waits for the helper.
//
// Order: a folder's lock before the locks of its files; never one lock
// twice on one thread (nor one a lender holds); a lock is let go on the
// thread that took it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tamberlow::base {

// What the locks throw when one cannot be taken across processes (see the
// header): what() is the message as written, the cause and the next step,
// which a caller can pass on whole.
class LockRefused : public std::system_error {
 public:
  LockRefused(int err, std::string message)
      : std::system_error(err, std::generic_category()), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The lock file a folder's locks are bytes of.
inline constexpr std::string_view LOCK_FILE_NAME = ".lock";

// What a lock is taken for: to write (and read) what it guards, or only
// to read it (see the header).
enum class LockUse { kWrite, kRead };

// Holds a lock of a folder for its lifetime.
class PathLock {
 public:
  // The lock of the file at `path` (it need not exist).
  explicit PathLock(const std::string& path, LockUse use = LockUse::kWrite);
  // The lock `name` of the folder `dir`: "" for the folder's own lock
  // (FolderLock), a file's name for that file's lock, or a name holding a
  // "/" (which no file has) for a lock of the caller's own.
  PathLock(const std::string& dir, std::string_view name, LockUse use = LockUse::kWrite);
  ~PathLock();
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&&) = delete;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // Whether other processes are kept out too (false only for a folder
  // that does not exist).
  bool spans_processes() const;

  struct Held;

 private:
  PathLock(const std::pair<std::string, std::string>& dir_and_name, LockUse use);
  std::unique_ptr<Held> held_;
};

// The folder's own lock, for work that reads the folder and writes back
// what it decided; taken before any lock of its files.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) : lock_(dir, "") {}

 private:
  PathLock lock_;
};

// The threads whose locks this thread may lend on: itself and those that
// lent it theirs.
std::vector<std::thread::id> locks_to_lend();

// For its lifetime, the calling thread takes its locks in a folder where
// one of `lenders` holds a lock in the same lock file as that lender: for a
// helper thread that the lenders wait for while they hold their locks.
class LentLocks {
 public:
  explicit LentLocks(std::vector<std::thread::id> lenders);
  ~LentLocks();
  LentLocks(const LentLocks&) = delete;
  LentLocks& operator=(const LentLocks&) = delete;

 private:
  std::vector<std::thread::id> before_;
};

// Whether the lock `name` of `dir` (as PathLock takes it) is held now, by
// a thread of this process or by another process; also true while a lock
// file deleted or replaced may still hold it. Makes no lock file.
bool lock_is_held(const std::string& dir, std::string_view name);

}  // namespace tamberlow::base
