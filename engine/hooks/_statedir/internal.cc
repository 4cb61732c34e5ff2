/*
 * Carries out the path, environment, folder, text and JSON work that the rest of the library
 * builds on. Environment readers share one lock and a writer holds it alone. The folder and file
 * helpers swallow errors or turn them into an empty optional, while a payload value of the wrong
 * type throws, so callers handle the two differently.
 */
#include "engine/hooks/_statedir/internal.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <shared_mutex>
#include <stdlib.h>
#include <sys/stat.h>
#include <system_error>

extern char** environ;

namespace tamberlow::statedir::internal {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the lock is ready even when a static
// initialiser in another file reads the environment.
std::shared_mutex& env_mutex() {
  static std::shared_mutex m;
  return m;
}

// Stops at one character, so "/" stays "/" while "/a//" becomes "/a".
std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// True when `path` is `root` or lies below it.
bool under(const std::string& path, const std::string& root) {
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  // The prefix must end at a component border: with root "/data", "/data/x" lies below it and
  // "/database" does not.
  return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

}  // namespace

std::string join_path(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// "/a//b" gives "/a" and "b" gives "". For "/b" the head is only slashes and is kept, since
// stripping it would turn the root into no folder at all.
std::string dir_part(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string head(path.substr(0, slash + 1));
  if (head.find_first_not_of('/') == std::string::npos) return head;
  while (head.back() == '/') head.pop_back();
  return head;
}

OptStr env_value(const char* name) {
  std::shared_lock lock(env_mutex());
  const char* v = ::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  // Copied while the lock is held, because a later setenv may invalidate the pointer from getenv.
  return std::string(v);
}

void env_write(const char* name, const std::string& value) {
  std::unique_lock lock(env_mutex());
  ::setenv(name, value.c_str(), 1);
}

std::vector<std::string> env_names() {
  std::shared_lock lock(env_mutex());
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

void make_dirs_quietly(const std::string& path) {
  if (path.empty()) return;
  const std::string root = without_trailing_slashes(TAMBERLOW_ROOT());
  // The root is made first, by its own function, so that make_dirs does not create it as an
  // ordinary parent folder.
  if (under(path, root)) make_data_root(root);
  base::make_dirs(path);
}

void remove_tree(const std::string& path, bool keep_going) {
  std::error_code ec;
  if (!keep_going) {
    fs::remove_all(path, ec);
    return;
  }
  // Looks at the entry itself, so a link to a folder is removed as a link and its target is not
  // entered.
  const auto st = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    // Collect first: removing entries while iterating is unspecified.
    if (const auto names = list_dir(path)) {
      for (const auto& name : *names) remove_tree(join_path(path, name), true);
    }
  }
  // Fails on a folder that still holds an entry which could not be removed; that error is dropped
  // too.
  fs::remove(path, ec);
}

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A failed increment makes the iterator equal to the end, so only ec tells a broken listing from
  // a complete one.
  if (ec) return std::nullopt;
  return names;
}

std::vector<std::string> split_fields(std::string_view s, std::size_t max_fields) {
  const std::u32string u = base::to_u32(s);
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (fields.size() < max_fields) {
    while (i < u.size() && base::is_space(u[i])) ++i;
    if (i == u.size()) break;
    std::size_t end = i;
    // The last permitted field takes all the remaining text: "12 sh -c x" split into two gives
    // "12" and "sh -c x".
    if (fields.size() + 1 == max_fields) {
      end = u.size();
    } else {
      while (end < u.size() && !base::is_space(u[end])) ++end;
    }
    fields.push_back(base::from_u32(u.substr(i, end - i)));
    i = end;
  }
  return fields;
}

OptStr payload_str(const Json& payload, std::string_view key) {
  const Json* value = base::find(payload, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw std::invalid_argument("payload key '" + std::string(key) + "' must be a string");
  }
  return value->get<std::string>();
}

std::optional<Json> read_json_object(const std::string& path) {
  const auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto value = base::parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace tamberlow::statedir::internal
