#include "engine/base/open_beneath.h"

#include "engine/base/path_norm.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {

namespace {

// Links followed on one walk at most, as the kernel's own resolution.
constexpr int kMaxBeneathLinks = 40;

// The part of the absolute `path` (normal form) below one of `spellings`:
// "" for the folder itself; nullopt when it lies below none of them.
std::optional<std::string> below_spelling(const std::string& path, const std::vector<std::string>& spellings) {
  for (const std::string& s : spellings) {
    if (s.empty() || s.front() != '/') continue;
    if (path == s) return std::string();
    if (lies_below(path, s)) return path.substr(s == "/" ? 1 : s.size() + 1);
  }
  return std::nullopt;
}

// Pushes the components of `rel` (".", "" left out) so that the first is
// taken next from the back of `todo`.
void push_components(std::vector<std::string>& todo, std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', pos), rel.size());
    std::string_view name = rel.substr(pos, end - pos);
    if (!name.empty() && name != ".") parts.emplace_back(name);
    pos = end + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

BeneathFile found(BeneathFile::Is is, mode_t mode = 0) {
  BeneathFile f;
  f.is = is;
  f.mode = mode;
  return f;
}

}  // namespace

BeneathFile open_beneath(int folder_fd, std::string_view path, const std::vector<std::string>& spellings) {
  using Is = BeneathFile::Is;
  const std::string whole = path.starts_with('/') || spellings.empty()
                                ? normal_form(path)
                                : normal_form(join_path(spellings.front(), path));
  std::vector<std::string> todo;
  if (whole.starts_with('/')) {
    const std::optional<std::string> rel = below_spelling(whole, spellings);
    if (!rel) return found(Is::kOutside);
    push_components(todo, *rel);
  } else {
    push_components(todo, whole);
  }

  std::vector<UniqueFd> folders;  // entered below the held folder, the current one last
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const int at = folders.empty() ? folder_fd : folders.back().get();
    if (name == "..") {
      if (folders.empty()) return found(Is::kOutside);
      folders.pop_back();
      continue;
    }
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return found(Is::kMissing);
    if (S_ISLNK(st.st_mode)) {
      const std::optional<std::string> target = link_target(next.get());
      if (++links > kMaxBeneathLinks || !target || target->empty()) return found(Is::kMissing);
      if (target->front() == '/') {
        const std::optional<std::string> rel = below_spelling(normal_form(*target), spellings);
        if (!rel) return found(Is::kOutside);
        folders.clear();
        push_components(todo, *rel);
      } else {
        push_components(todo, *target);  // from the folder the link lies in
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(std::move(next));
      continue;
    }
    if (!todo.empty()) return found(Is::kMissing);  // a file with a path below it
    if (!S_ISREG(st.st_mode)) return found(Is::kSpecial, st.st_mode);
    // Opened by name again, now for reading: the very file examined, or
    // nothing (one put in its place since never holds the open).
    BeneathFile f;
    f.fd.reset(::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (f.fd.get() < 0 || ::fstat(f.fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      return found(Is::kMissing);
    }
    f.is = Is::kFile;
    f.mode = opened.st_mode;
    return f;
  }
  return found(Is::kFolder, S_IFDIR);
}

std::optional<std::string> link_target(int fd) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tamberlow::base
