// One in-process lock per file path, for files that are both appended to and
// rewritten whole.
//
// A rewrite reads a file, writes a replacement and renames it over the
// original; an append that lands between the read and the rename would be
// lost with the old file. Every writer of such a file (line appends and
// whole-file rewrites alike) holds the lock of its path for the whole
// operation, so the two can never interleave inside this process.
#pragma once

#include <mutex>
#include <string>

namespace tamberlow::base {

// The mutex of a path, keyed by canonical_path: two spellings of one path
// ("a/./b", "a//b", a relative form of an absolute path, a folder reached
// through a symbolic link) share one mutex. Mutexes live as long as the
// process, one per file ever locked.
std::mutex& path_mutex(const std::string& path);

// Holds the mutex of a path for its lifetime.
class PathLock {
 public:
  explicit PathLock(const std::string& path) : lock_(path_mutex(path)) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace tamberlow::base
