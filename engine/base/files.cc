#include "engine/base/files.h"

#include "engine/base/fd_read.h"
#include "engine/base/fd_write.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {

namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The rename is only durable once the folder entry is on disk; some file
// systems refuse fsync on a folder, which is not worth failing the write for.
void fsync_dir_best_effort(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::atomic<unsigned long> g_tmp_counter{0};

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out = read_all(fd);
  ::close(fd);
  return out;
}

bool atomic_write(const std::string& path, std::string_view data, TmpName tmp) {
  if (path.empty()) return false;
  const std::string dir = parent_of(path);
  if (!make_dirs(dir)) return false;

  std::string tmp_path = path;
  if (tmp == TmpName::kUnique) {
    tmp_path += fmt::format(".{}.{}.tmp", ::getpid(), g_tmp_counter.fetch_add(1));
  } else {
    tmp_path += ".tmp";
  }

  // O_TRUNC rather than O_EXCL: a temp file left by a crashed writer must not
  // block every later write.
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp_path.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp_path.c_str());
    return false;
  }
  fsync_dir_best_effort(dir);
  return true;
}

bool append_locked(const std::string& path, std::string_view lines) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  bool ok = true;
  // Checked under the lock: another writer may have just finished a line.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ok = false;
  } else if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) ok = false;
    if (ok && last != '\n') ok = write_all(fd, "\n", 1);
  }
  if (ok) ok = write_all(fd, lines.data(), lines.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

bool make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (is_dir(path)) return true;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return is_dir(path);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<long long> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_size);
}

bool remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}

}  // namespace tamberlow::base
