#include "engine/hooks/_host_wiring/host_file.h"

#include "engine/base/fd_read.h"
#include "engine/base/fd_write.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_wiring.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlow::host_wiring::internal {

namespace {

// The data root holds the daemon's socket: only its owner gets in.
constexpr mode_t kDataRootMode = 0700;

// Enough for any real chain of dotfile links; a loop ends here.
constexpr int kMaxLinkHops = 40;

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw HostFileError(fmt::format("cannot {} {}: {}", what, path, std::strerror(err)));
}

// The file a chain of symbolic links ends at (the path itself when it is not
// a link). The target need not exist: a dangling link is written through.
std::string link_target(const std::string& path) {
  std::string cur = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) fail("follow the link", cur, errno);
    std::string to(buf.data(), static_cast<std::size_t>(n));
    cur = (!to.empty() && to[0] == '/') ? to : folder_of(cur) + "/" + to;
  }
  fail("follow the link", path, ELOOP);
}

// Removes the temporary file on every way out but success, while it is
// still locked.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

// A file opened for a read that never waits for a writer (a FIFO opened to
// be read would), with its status at the open. Closed with the object.
struct Opened {
  int fd = -1;
  struct stat st {};
  FileRead read;
  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
  bool exists() const { return fd >= 0; }
};

void open_and_read(const std::string& path, Opened& out) {
  out.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (out.fd < 0) {
    if (errno != ENOENT) out.read.error = std::strerror(errno);
    return;
  }
  if (::fstat(out.fd, &out.st) != 0) {
    out.read.error = std::strerror(errno);
  } else if (S_ISDIR(out.st.st_mode)) {
    out.read.error = std::strerror(EISDIR);
  } else if (!S_ISREG(out.st.st_mode)) {
    out.read.error = "not a regular file";
  } else {
    errno = 0;
    out.read.bytes = base::read_all(out.fd);
    if (!out.read.bytes) out.read.error = std::strerror(errno ? errno : EIO);
  }
}

// Whether the file at `path` is still the one `was` opened (or still
// missing, when nothing was there), by device, inode, size and time.
bool unchanged(const std::string& path, const Opened& was) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return !was.exists() && errno == ENOENT;
  return was.exists() && now.st_dev == was.st.st_dev && now.st_ino == was.st.st_ino &&
         now.st_size == was.st.st_size && now.st_mtim.tv_sec == was.st.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == was.st.st_mtim.tv_nsec;
}

// Lines a program appended to the replaced file after the check before the
// rename (it opened the file before the rename and wrote after it): the
// bytes past what was read go to the end of the new file, as long as the
// bytes that were read are still the old file's start. `was` then counts
// them as read.
void catch_up(const std::string& target, Opened& was) {
  if (!was.exists() || !was.read.bytes) return;
  struct stat now {};
  if (::fstat(was.fd, &now) != 0 || now.st_size <= was.st.st_size) return;
  const std::size_t read = static_cast<std::size_t>(was.st.st_size);
  std::string head(read, '\0');
  if (::pread(was.fd, head.data(), read, 0) != static_cast<ssize_t>(read) || head != *was.read.bytes) return;
  std::string extra(static_cast<std::size_t>(now.st_size) - read, '\0');
  const ssize_t n = ::pread(was.fd, extra.data(), extra.size(), static_cast<off_t>(read));
  if (n <= 0) return;
  extra.resize(static_cast<std::size_t>(n));
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (base::write_all(fd, extra.data(), extra.size())) {
    was.read.bytes->append(extra);
    was.st.st_size = now.st_size;
  }
  ::close(fd);
}

// Writes `data` to a unique temporary file beside `target`, with the
// permission bits and owner of `old` (a new file 0644), and syncs it.
void write_temp(const std::string& target, std::string_view data, const struct stat* old, TempFile& tmp) {
  // Held open, and so locked, until it is renamed or removed: no sweep of
  // another writer takes it for one a killed writer left.
  tmp.fd = base::create_unique_tmp(target, tmp.path, 0600);
  if (tmp.fd < 0) fail("write", target, errno);
  const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0644;
  if (::fchmod(tmp.fd, mode) != 0) fail("write", target, errno);
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    // Only root can give the file back to its owner; anyone else keeps theirs.
    (void)::fchown(tmp.fd, old->st_uid, old->st_gid);
  }
  if (!base::write_all(tmp.fd, data.data(), data.size()) || ::fsync(tmp.fd) != 0) fail("write", target, errno);
}

// The rename lasts only once the folder entry is on disk; not every file
// system allows syncing a folder, which is not worth failing for.
void sync_folder(const std::string& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void make_data_root() {
  const std::string root = _root_dir();
  if (!base::make_dirs(root, kDataRootMode)) fail("create the data folder", root, errno ? errno : EIO);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileRead read_host_file(const std::string& path) {
  Opened f;
  open_and_read(path, f);
  return std::move(f.read);
}

std::string lf_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<std::string> text_of_read(const FileRead& r, const std::string& path, bool or_skip) {
  if (!r.bytes) {
    if (or_skip) return std::nullopt;
    if (r.missing()) return std::string();
    throw HostFileError(fmt::format("cannot read {}: {}", path, r.error));
  }
  if (!base::is_valid_utf8(*r.bytes)) throw HostFileError(fmt::format("{} is not valid UTF-8 text", path));
  return lf_only(*r.bytes);
}

std::optional<std::string> read_text(const std::string& path, bool or_skip) {
  return text_of_read(read_host_file(path), path, or_skip);
}

void rewrite_file(const std::string& path, const std::function<std::optional<std::string>(const FileRead&)>& edit,
                  bool make_folder) {
  const std::string target = link_target(path);
  const std::string folder = folder_of(target);
  if (make_folder && !base::make_dirs(folder)) fail("create the folder of", target, errno ? errno : EIO);
  // A temporary file no writer holds was left by one killed before its
  // rename (write_temp).
  base::remove_stale_tmps(target, false);

  for (int attempt = 0; attempt < REWRITE_ATTEMPTS; ++attempt) {
    Opened was;
    open_and_read(target, was);
    const std::optional<std::string> out = edit(was.read);
    if (!out) return;
    if (was.exists() && S_ISDIR(was.st.st_mode)) fail("write", target, EISDIR);
    if (was.exists() && !S_ISREG(was.st.st_mode)) {
      throw HostFileError(fmt::format("{} is not a regular file; left as it is", target));
    }
    TempFile tmp;
    write_temp(target, *out, was.exists() ? &was.st : nullptr, tmp);
    // Another writer changed the file since it was read: what it wrote is
    // not in the edit, which is made again from the file as it is now.
    if (!unchanged(target, was)) continue;
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail("replace", target, errno);
    tmp.keep = true;
    ::close(tmp.fd);  // its lock, now on the target, goes with it
    tmp.fd = -1;
    catch_up(target, was);
    sync_folder(folder);
    catch_up(target, was);  // a writer that opened the old file just before the rename
    return;
  }
  throw HostFileError(fmt::format("{} kept changing while it was rewritten; left as it is", target));
}

void replace_file(const std::string& path, std::string_view data, bool make_folder) {
  rewrite_file(path, [data](const FileRead&) { return std::optional<std::string>(std::string(data)); }, make_folder);
}

}  // namespace tamberlow::host_wiring::internal
