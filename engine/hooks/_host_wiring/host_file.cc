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

// Removes the temporary file on every way out but success.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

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
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) out.error = std::strerror(errno);
    return out;
  }
  out.bytes = base::read_all(fd);
  // A folder opens but does not read.
  if (!out.bytes) out.error = std::strerror(errno ? errno : EIO);
  ::close(fd);
  return out;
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

std::optional<std::string> read_text(const std::string& path, bool or_skip) {
  FileRead r = read_host_file(path);
  if (!r.bytes) {
    if (or_skip) return std::nullopt;
    if (r.missing()) return std::string();
    throw HostFileError(fmt::format("cannot read {}: {}", path, r.error));
  }
  if (!base::is_valid_utf8(*r.bytes)) throw HostFileError(fmt::format("{} is not valid UTF-8 text", path));
  return lf_only(*r.bytes);
}

void replace_file(const std::string& path, std::string_view data, bool make_folder) {
  const std::string target = link_target(path);
  const std::string folder = folder_of(target);
  if (make_folder && !base::make_dirs(folder)) fail("create the folder of", target, errno ? errno : EIO);

  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) fail("write", target, EISDIR);

  // A name of this process's own, so a writer killed before its rename
  // leaves a file the next write can tell is nobody's and remove.
  base::remove_stale_tmps(target, false);
  TempFile tmp;
  tmp.path = base::unique_tmp_path(target);
  tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (tmp.fd < 0) fail("write", target, errno);
  const mode_t mode = existed ? (old.st_mode & 07777) : 0644;
  if (::fchmod(tmp.fd, mode) != 0) fail("write", target, errno);
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only root can give the file back to its owner; anyone else keeps theirs.
    (void)::fchown(tmp.fd, old.st_uid, old.st_gid);
  }
  if (!base::write_all(tmp.fd, data.data(), data.size()) || ::fsync(tmp.fd) != 0) fail("write", target, errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) fail("write", target, errno);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail("replace", target, errno);
  tmp.keep = true;
  // The rename lasts only once the folder entry is on disk; not every file
  // system allows syncing a folder, which is not worth failing for.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace tamberlow::host_wiring::internal
