// File fingerprints and the way from a stored reference to a path on disk.
// Pure functions over the file system: no state, nothing written.
#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_norm.h"
#include "engine/base/sha1.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/internal.h"

#include <cerrno>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::code_stamps {

using internal::is_regular_file;

std::optional<std::string> hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Sized by the file where it can be (most anchored files are small); the
  // read still stops at the limit should the file have grown meanwhile.
  struct stat st;
  std::size_t want = FINGERPRINT_READ_BYTES;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) < want) {
    want = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string bytes;
  bytes.resize(want);
  std::size_t got = 0;
  bool failed = false;
  while (got < FINGERPRINT_READ_BYTES) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, FINGERPRINT_READ_BYTES));
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;  // a directory reads as EISDIR
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  bytes.resize(got);
  return base::sha1_hex(bytes).substr(0, FINGERPRINT_CHARS);
}

std::optional<std::string> resolve_ref_path(std::string_view root, std::string_view ref) {
  std::string p;
  if (ref == "~" || ref.starts_with("~/")) {
    p = base::expand_user(ref);
  } else {
    if (ref.starts_with("./")) ref.remove_prefix(2);
    p = std::string(ref);
  }
  if (!p.starts_with("/")) p = base::join_path(root, p);
  if (!base::file_exists(p)) return std::nullopt;
  return p;
}

namespace {

// The real path of the regular file a reference names, when it lies in the
// project: a file outside it is never read for a fingerprint.
std::optional<std::string> project_file(std::string_view root, std::string_view ref) {
  const std::optional<std::string> path = resolve_ref_path(root, ref);
  if (!path) return std::nullopt;
  std::optional<std::string> real = base::real_path_below(std::string(root), *path);
  if (!real || !is_regular_file(*real)) return std::nullopt;
  return real;
}

}  // namespace

Json file_state_for(std::string_view root, const std::vector<std::string>& refs) {
  Json state = Json::object();
  for (const std::string& ref : refs) {
    if (state.contains(ref)) continue;
    const std::optional<std::string> path = project_file(root, ref);
    if (!path) continue;
    if (std::optional<std::string> fp = hash_file(*path)) state[ref] = *fp;
  }
  return state;
}

}  // namespace tamberlow::code_stamps
