#include "engine/base/path_identity.h"

#include "engine/base/folder_pin.h"
#include "engine/base/path_norm.h"
#include "engine/base/state_folder.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

namespace tamberlow::base {

namespace {

// Spellings resolved so far, with the folder each led to.
struct Resolved {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string real;
};

// More spellings than a daemon meets in a long life; past it the memo
// starts again.
constexpr std::size_t kMemoCap = 4096;

struct Memo {
  std::mutex mu;
  std::unordered_map<std::string, Resolved> by_spelling;
};

Memo& memo() {
  static Memo* m = new Memo;  // never destroyed: locks are taken during exit
  return *m;
}

}  // namespace

std::string canonical_dir(const std::string& dir) {
  std::string lexical = abspath(dir);
  // A root a request resolved once is the one its paths name.
  if (std::optional<std::string> pinned = pinned_canonical(lexical)) return std::move(*pinned);
  // In a state folder only the project root is resolved: a link below it
  // is refused at every use, and one swapped in after a check must not
  // lead the name (and a lock file made by it) out of the project.
  if (const std::size_t state = state_folder_prefix(lexical); state != 0) {
    const std::size_t root_end = state - STATE_FOLDER_NAME.size();
    return join_path(canonical_dir(root_end <= 1 ? std::string("/") : lexical.substr(0, root_end - 1)),
                     lexical.substr(root_end));
  }
  struct stat st {};
  // A folder that is not there yet has nothing to check a memo against: it
  // is resolved every time, until it is made.
  const bool there = ::stat(lexical.c_str(), &st) == 0;
  Memo& m = memo();
  if (there) {
    std::lock_guard<std::mutex> hold(m.mu);
    auto it = m.by_spelling.find(lexical);
    if (it != m.by_spelling.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
      return it->second.real;
    }
  }
  std::string real = realpath_lenient(lexical);
  if (there) {
    std::lock_guard<std::mutex> hold(m.mu);
    if (m.by_spelling.size() >= kMemoCap) m.by_spelling.clear();
    m.by_spelling.insert_or_assign(std::move(lexical), Resolved{st.st_dev, st.st_ino, real});
  }
  return real;
}

std::string canonical_path(const std::string& path) {
  const std::string lexical = abspath(path);
  const std::size_t slash = lexical.rfind('/');
  if (slash == std::string::npos || slash + 1 == lexical.size()) return canonical_dir(lexical);  // "/" alone
  std::string folder = canonical_dir(slash == 0 ? std::string("/") : lexical.substr(0, slash));
  if (folder.back() != '/') folder += '/';
  return folder + lexical.substr(slash + 1);
}

std::string folder_key(const std::string& dir) {
  struct stat st {};
  if (std::optional<HeldFolder> at = reach_pinned(dir, false)) {
    if (at->held()) {
      const auto [dev, ino] = at->identity();
      return std::to_string(dev) + ":" + std::to_string(ino);
    }
  } else if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  return "?" + dir;
}

std::string file_key(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return folder_key(".") + "/" + path;
  return folder_key(slash == 0 ? std::string("/") : path.substr(0, slash)) + path.substr(slash);
}

std::optional<std::string> real_path_below(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  char real_root[PATH_MAX];
  char real[PATH_MAX];
  if (::realpath(root.c_str(), real_root) == nullptr) return std::nullopt;
  if (::realpath(join_path(root, path).c_str(), real) == nullptr) return std::nullopt;
  if (!lies_below(real, real_root)) return std::nullopt;
  return std::string(real);
}

}  // namespace tamberlow::base
