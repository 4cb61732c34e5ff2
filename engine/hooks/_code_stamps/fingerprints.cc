// File fingerprints and the way from a stored reference to a path on disk.
// Pure functions over the file system: no state, nothing written.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/sha1.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/internal.h"

#include <cerrno>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::code_stamps {

namespace internal {

std::optional<std::string> fingerprint_of(int fd) {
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
  while (got < FINGERPRINT_READ_BYTES) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, FINGERPRINT_READ_BYTES));
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return base::sha1_hex(bytes).substr(0, FINGERPRINT_CHARS);
}

}  // namespace internal

std::optional<std::string> hash_file(const std::string& path) {
  // Only a regular file is opened, and never so that it can wait: a named
  // pipe or a device at the path is no file.
  const base::UniqueFd fd(base::open_regular_file(path));
  if (fd.get() < 0) return std::nullopt;
  return internal::fingerprint_of(fd.get());
}

std::optional<std::string> resolve_ref_path(std::string_view root, std::string_view ref) {
  std::string p = internal::ref_path(root, ref);
  if (!base::file_exists(p)) return std::nullopt;
  return p;
}

Json file_state_for(std::string_view root, const std::vector<std::string>& refs) {
  Json state = Json::object();
  if (refs.empty()) return state;
  const internal::ProjectFiles project(root);
  for (const std::string& ref : refs) {
    if (state.contains(ref)) continue;
    if (std::optional<std::string> fp = project.fingerprint(ref)) state[ref] = *fp;
  }
  return state;
}

}  // namespace tamberlow::code_stamps
