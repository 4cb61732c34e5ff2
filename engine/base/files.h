// Durable file writes: atomic rewrites, locked line appends, directories.
// Every file is opened through open_file (open_file.h), and every file made,
// renamed or removed is so beneath its folder held (held_folder.h), so a
// state folder's rules hold for all of them.
#pragma once

#include "engine/base/held_folder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

namespace tamberlow::base {

// Whole file or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

enum class TmpName { kShared, kUnique };
// Whether a write waits for the disk before it returns. kNone still survives
// a killed process (the kernel holds the bytes); only a power cut can lose it.
enum class Sync { kNone, kData };

struct WriteOptions {
  TmpName tmp = TmpName::kShared;
  Sync sync = Sync::kData;
  // False: the write fails when the parent folder is gone, so a folder
  // removed on purpose is not brought back by a late writer.
  bool make_parents = true;
};

// Writes through "<path>.tmp" (kShared) or a unique temporary file
// (create_unique_tmp; kUnique, where concurrent writers exist), fsyncs
// (unless told not to), then renames over the target and syncs the folder. Creates missing parent folders unless
// told not to. Returns false (and leaves the old file as it was) on any
// failure.
bool atomic_write(const std::string& path, std::string_view data, const WriteOptions& opts);
inline bool atomic_write(const std::string& path, std::string_view data, TmpName tmp = TmpName::kShared) {
  return atomic_write(path, data, WriteOptions{.tmp = tmp});
}

// A replacement of an existing file written in steps, so that the bulk of it
// can be written and synced before the caller takes the file's lock and
// only the last bytes and the rename happen under it. The bytes go to a
// unique temporary file beside the target (create_unique_tmp: two writers
// may stage at once); commit fsyncs it, renames it over the target
// and syncs the folder. Every step throws std::system_error on failure; the
// temporary file is removed unless committed, and the target is then as it
// was.
class StagedWrite {
 public:
  explicit StagedWrite(const std::string& path);
  ~StagedWrite();
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;

  void append(std::string_view data);
  // Appends `length` zero bytes as a hole, taking no room on disk: where a
  // copy meets one in the file it replaces (line_reader.h, copy_kept).
  void append_hole(std::int64_t length);
  // Puts what was appended so far on disk, so that commit's own sync has
  // little left to do.
  void sync();
  void commit();
  // The status of the file committed, once renamed into place (the rename
  // moves its change time).
  const struct stat& committed() const { return committed_; }

 private:
  std::string path_;
  HeldFolder dir_;   // the folder of path_, held from the first byte to the rename
  std::string tmp_;  // the temporary file's name in dir_
  int fd_ = -1;
  struct stat committed_ {};
};

// Appends whole lines under an exclusive flock. When the file does not end
// with "\n" a newline is written first so a torn last line never merges with
// the new one. `lines` must end with "\n". The lines survive a killed
// process; sync_appended makes them survive a power cut. A write that fails
// part way (a full disk) is cut back off, so the file is as it was.
bool append_locked(const std::string& path, std::string_view lines);

// append_locked with the lines chosen under the lock: `choose` runs while
// the flock is held, so no writer of this or another process appends
// between what it sees of the file and its own lines. It returns the lines
// to append, "" for none (then nothing is written). For a writer that must
// know every line before its own to decide what to add (a ledger that holds
// each record once). The file is created when missing.
bool append_chosen(const std::string& path, const std::function<std::string()>& choose);

// Makes what was appended to `path` durable (fdatasync), now or, inside a
// SyncBatch of this thread, once when the batch ends. Call it after letting
// go of the file's locks, so other writers do not queue behind the disk.
// Best effort: a file that cannot be synced is left as it is.
void sync_appended(const std::string& path);

// Defers the syncs of sync_appended on this thread to the end of the scope,
// then syncs each file once: for work that appends many lines as one unit
// (an ingestion). Batches nest; the outermost one syncs.
class SyncBatch {
 public:
  SyncBatch();
  ~SyncBatch();
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

 private:
  SyncBatch* outer_;
  std::vector<std::string> paths_;
  friend void sync_appended(const std::string& path);
};

// Test seam: when set, called right before (renamed = false) and right after
// (true) the rename that commits an atomic_write or a StagedWrite, so a
// crash test can end the writer at either point. Never set outside tests.
using CommitSeam = void (*)(const std::string& path, bool renamed);
void set_commit_seam_for_testing(CommitSeam seam);

// "<path>.<pid>.<n>.tmp": a temporary file name beside `path` that no
// other writer of this process uses (the numbers of a process start from
// its start time in microseconds, so one with an earlier process's id
// seldom meets its names).
std::string unique_tmp_path(const std::string& path);

// Makes a temporary file for writing at a unique_tmp_path of `path` (never
// one that exists) and holds an exclusive flock on it from then until it is
// closed: a writer keeps it open until it has renamed or removed it, and a
// sweep (remove_stale_tmps) removes only a temporary file that no writer
// holds, whatever process made it and whatever process now has its id.
// The descriptor, its name in `tmp`; -1 with errno set on failure.
int create_unique_tmp(const std::string& path, std::string& tmp, mode_t mode = 0644);

// Removes the temporary files of `path` that writers gone left: every
// "<path>.<pid>.<n>.tmp" no writer holds (create_unique_tmp) and, unless
// `shared` is false, the shared "<path>.tmp". Call it holding the lock that every writer of `path` holds;
// without one (or in a folder of the user's, where "<path>.tmp" may be
// someone else's) pass shared = false. atomic_write and StagedWrite do this
// (shared = false) after the first rename of each path in a process.
void remove_stale_tmps(const std::string& path, bool shared = true);

// remove_stale_tmps (shared = false) for every file of a folder at once.
void remove_stale_tmps_in(const std::string& dir);

// For a hard erase that began at `since`, once the files at `paths` no
// longer hold what it removed: their unique temporary files that a live
// writer still holds and that may hold a copy of what was removed, made
// from a read before the erase (their bytes hold one of `needles`, or the
// writer wrote to them since `since`), after waiting up to `wait_sec` in
// all for their writers to rename or remove them. Those no writer holds
// are removed on the way. A held one that holds no needle and was last
// written before the erase is left alone: its writer, when it goes on,
// finds the file it read replaced and drops it. Called holding no lock of
// their folders (a writer may need one to finish).
std::vector<std::string> held_copies(const std::vector<std::string>& paths, const std::vector<std::string>& needles,
                                     std::chrono::system_clock::time_point since, double wait_sec);

// Makes the entries of a folder (a rename, a new file) durable; best effort,
// since some file systems refuse to sync a folder.
void fsync_dir(const std::string& dir);

// An exclusive flock on a folder, held for the object's lifetime, that
// serialises writers in different processes (and threads: each holder opens
// its own descriptor). Nothing is created: a path that is not a folder is
// not locked. (Lock files are opened as the user's own, with a bounded
// wait: own_file.h.)
class DirFlock {
 public:
  explicit DirFlock(const std::string& path);
  ~DirFlock();
  DirFlock(const DirFlock&) = delete;
  DirFlock& operator=(const DirFlock&) = delete;
  // False when the folder could not be opened or locked.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// mkdir -p with a mode for the folders it creates. True when the folder
// exists afterwards; false with errno set otherwise. A path in a project's
// state folder (state_folder.h) is made only below a project root that
// exists (ENOENT when it does not: the root and the folders above it are
// never made), only once check_state_folder finds nothing wrong with the
// state folder (its errno otherwise, and last_refusal says what it found),
// and its new folders are 0700. A process run by root makes nothing of the
// user's own memory where another user owns it or the folder it would be
// made in (foreign_to_root, state_folder.h; errno EACCES, last_refusal).
bool make_dirs(const std::string& path, mode_t mode = 0755);

// stat(2) of the path; in a folder a pin holds (folder_pin.h), beneath it.
// A cache that keeps what it read of a file checks it against this status,
// the file its reads reach, never against another file the path names now.
bool file_status(const std::string& path, struct stat& st);
// A file as one look at its status finds it: which file (device and
// inode), its size, its modification time and its change time; size -1
// for no file. Two stamps are equal only when no append, replacement,
// touch or write in place came between them: a tool can put a file's old
// modification time back after writing it, but every write moves the
// change time, which no user can set.
struct FileStamp {
  long long dev = 0, ino = 0, size = -1, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);
// file_status of `path` as a stamp; nullopt when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::string& path);
bool file_exists(const std::string& path);
bool is_dir(const std::string& path);
std::optional<long long> file_size(const std::string& path);
bool remove_file(const std::string& path);  // true when gone afterwards
// rename(2); false with errno set.
bool rename_file(const std::string& from, const std::string& to);

}  // namespace tamberlow::base
