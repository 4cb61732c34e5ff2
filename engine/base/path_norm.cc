/*
 * Turns path texts into comparable forms, either by editing the text alone or by following
 * symbolic links on disk. The textual functions drop "." and fold ".." without touching the file
 * system, apart from asking for the working directory when a relative path is made absolute.
 * realpath_lenient walks a path one component at a time, recursing into link targets, and passes
 * the result through abspath. It reports no errors: missing components and link loops still yield
 * a path.
 */
#include "engine/base/path_norm.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace tamberlow::base {
namespace {

bool is_abs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// (head, tail) of a path: tail is the text after the last "/", head the text
// before it without trailing "/" (unless head is nothing but "/").
std::pair<std::string, std::string> split_last(const std::string& p) {
  // "a/b" gives ("a", "b"), "/a" gives ("/", "a") and "a" gives ("", "a").
  const std::size_t i = p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1;
  std::string head = p.substr(0, i);
  std::string tail = p.substr(i);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // Only a buffer that was too small is worth another try; any other failure, or growth past 1
    // MiB, falls back to the root.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> read_link(const std::string& p) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it and is read again at twice the size.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Resolved prefixes by link path: nullopt while a link is being resolved, so
// meeting it again means a loop.
using Seen = std::map<std::string, std::optional<std::string>>;

// Walks `rest` component by component onto the already resolved `path`.
// Returns false when a loop stopped the walk (`path` then holds the result).
bool join_real(std::string& path, std::string_view rest, Seen& seen) {
  // An absolute link target restarts at the root; a relative one continues from `path`, which
  // still names the folder holding the link.
  if (is_abs(rest)) {
    rest.remove_prefix(1);
    path.assign(1, '/');
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        auto [head, tail] = split_last(path);
        path = tail == ".." ? join_path(join_path(head, ".."), "..") : head;
      }
      continue;
    }
    const std::string next = join_path(path, name);
    struct stat st {};
    // A component that cannot be examined, such as a missing one, is kept as written, so paths not
    // yet created resolve too.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = next;
      continue;
    }
    auto it = seen.find(next);
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      // The link is still being resolved further up the recursion. With a -> b and b -> a, "/a/x"
      // stops here at "/a/", and the outer call appends its unwalked "x" to give "/a/x".
      path = join_path(next, rest);
      return false;
    }
    const std::optional<std::string> target = read_link(next);
    if (!target) {
      path = next;
      continue;
    }
    seen[next] = std::nullopt;
    if (!join_real(path, *target, seen)) {
      path = join_path(path, rest);
      return false;
    }
    seen[next] = path;
  }
  return true;
}

}  // namespace

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  int initial = 0;
  if (p.starts_with("/")) initial = (p.starts_with("//") && !p.starts_with("///")) ? 2 : 1;
  std::vector<std::string_view> comps;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view comp = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept only where nothing can be folded: "a/../.." becomes "..", while "/.." becomes
    // "/".
    if (comp != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(static_cast<std::size_t>(initial), '/');
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(comps[i]);
  }
  return out.empty() ? "." : out;
}

// Unlike normpath, which keeps exactly two leading slashes, this gives "//a" and "/a" the same
// text.
std::string normal_form(std::string_view p) {
  std::string out = normpath(p);
  if (out.starts_with("//")) out.erase(0, 1);
  return out;
}

std::string join_path(std::string_view a, std::string_view b) {
  if (is_abs(b) || a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string abspath(std::string_view p) {
  if (is_abs(p)) return normpath(p);
  return normpath(join_path(current_dir(), p));
}

// Compares text only, so both arguments need the same form. The slash check keeps "/ab/c" out of
// "/a", and a folder is not below itself.
bool lies_below(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string realpath_lenient(std::string_view p) {
  // A text this long is only normalized, with no links followed.
  if (p.size() >= PATH_MAX) return abspath(p);
  // A relative path is walked from the working directory, which getcwd
  // already reports with its links resolved.
  std::string path;
  Seen seen;
  join_real(path, is_abs(p) ? std::string(p) : join_path(current_dir(), p), seen);
  return abspath(path);
}

std::string expand_user(std::string_view p) {
  if (!p.starts_with("~") || (p.size() > 1 && p[1] != '/')) return std::string(p);
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr) {
    home = env;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return std::string(p);
    }
    home = found->pw_dir != nullptr ? found->pw_dir : "";
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // With the home's trailing slashes gone, a home of "/" turns "~/x" into "/x" rather than "//x",
  // and "~" alone leaves an empty text that becomes "/".
  std::string out = home + std::string(p.substr(1));
  return out.empty() ? "/" : out;
}

}  // namespace tamberlow::base
