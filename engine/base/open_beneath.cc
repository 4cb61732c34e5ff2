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
  struct stat held {};
  if (::fstat(folder_fd, &held) != 0) return found(Is::kMissing);
  const std::string whole = path.starts_with('/') || spellings.empty()
                                ? normal_form(path)
                                : normal_form(join_path(spellings.front(), path));
  std::vector<std::string> todo;
  std::vector<UniqueFd> folders;  // entered below the held folder, the current one last
  // Set while the walk is outside the held folder: the folder it is in.
  // Nothing there is opened but to be walked through (O_PATH), and the walk
  // is back inside once it enters the held folder itself, by whatever
  // spelling: a link inside under another one (an absolute path through a
  // linked parent folder, "../<folder's name>/x") names a file inside.
  UniqueFd outside;
  // Takes the walk into the folder open at `fd` (O_PATH), reached from
  // outside; false when there is none.
  const auto enter_from_outside = [&](UniqueFd fd) {
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
    if (st.st_dev == held.st_dev && st.st_ino == held.st_ino) {
      outside.reset();
      folders.clear();
    } else {
      outside = std::move(fd);
    }
    return true;
  };
  // Walks an absolute path, its components pushed already, from "/".
  const auto walk_from_top = [&] {
    return enter_from_outside(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  };

  if (whole.starts_with('/')) {
    if (const std::optional<std::string> rel = below_spelling(whole, spellings)) {
      push_components(todo, *rel);
    } else {
      push_components(todo, whole);
      if (!walk_from_top()) return found(Is::kOutside);
    }
  } else {
    push_components(todo, whole);
  }

  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".." && outside.get() < 0 && !folders.empty()) {
      folders.pop_back();
      continue;
    }
    const int at = outside.get() >= 0 ? outside.get() : folders.empty() ? folder_fd : folders.back().get();
    if (name == "..") {
      // Above the held folder, or further up outside it: the folder there,
      // as the kernel's resolution finds it.
      if (!enter_from_outside(UniqueFd(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)))) {
        return found(Is::kOutside);
      }
      continue;
    }
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
      return found(outside.get() >= 0 ? Is::kOutside : Is::kMissing);
    }
    if (S_ISLNK(st.st_mode)) {
      const std::optional<std::string> target = link_target(next.get());
      if (++links > kMaxBeneathLinks || !target || target->empty()) return found(Is::kMissing);
      if (target->front() == '/') {
        if (const std::optional<std::string> rel = below_spelling(normal_form(*target), spellings)) {
          outside.reset();
          folders.clear();
          push_components(todo, *rel);
        } else {
          push_components(todo, *target);
          if (!walk_from_top()) return found(Is::kOutside);
        }
      } else {
        push_components(todo, *target);  // from the folder the link lies in
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (outside.get() >= 0) {
        (void)enter_from_outside(std::move(next));
      } else {
        folders.push_back(std::move(next));
      }
      continue;
    }
    if (outside.get() >= 0) return found(Is::kOutside);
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
  return found(outside.get() >= 0 ? Is::kOutside : Is::kFolder, outside.get() >= 0 ? 0 : S_IFDIR);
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
