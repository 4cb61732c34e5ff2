// Where memory directories lie and how their files are named.
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace tamberlow::entry_vault {

namespace {

using internal::kAssocFile;
using internal::kCoreFile;
using internal::kEntriesLog;
using internal::kUsesFile;
using internal::kViewFile;

// The per-user data root, as fixed for this process.
const std::string& data_root() { return statedir::TAMBERLOW_ROOT(); }

// A project root as a path prefix: absolute, normal, no trailing slash.
std::string checked_root(std::string_view root) {
  if (root.find('\0') != std::string_view::npos) throw std::invalid_argument("project root holds NUL");
  if (!root.starts_with('/')) throw std::invalid_argument("project root is not absolute: " + std::string(root));
  std::string norm = std::filesystem::path(root).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  return norm;
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) throw std::invalid_argument("memory directory is empty");
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string project_dir(std::string_view root) {
  if (root.empty()) return data_root() + "/memory/global";
  std::string r = checked_root(root);
  return (r == "/" ? std::string() : r) + "/.tamberlow/memory";
}

// Named to the rules of memory folders once: a run under sudo may have left
// it to root, which a use of it then says with the step that gives it back.
// In its normal form, however the data root is spelled ("/home/ann/data/"),
// so that every use names it, and finds it named, alike.
std::string user_dir() {
  static const std::string* dir = [] {
    std::string normal = (std::filesystem::path(data_root()) / "memory" / "user").lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    auto* d = new std::string(std::move(normal));  // outlives every thread
    base::set_user_memory_folder(*d);
    return d;
  }();
  return *dir;
}

}  // namespace

std::string scope_dir(std::string_view root, std::string_view /*ws*/, std::string_view scope) {
  if (scope == "channel" || scope == "project") return project_dir(root);
  if (scope == "user") return user_dir();
  throw std::invalid_argument("unknown scope: " + std::string(scope));
}

std::string dir_for_ref(std::string_view root, std::string_view ref) { return scope_dir(root, "", ref); }

std::string project_memory_dir(std::string_view root) { return project_dir(root); }

namespace {

thread_local std::optional<std::string> t_user_left_out;

// Why the user directory `dir` cannot be read beside a project's: its
// folder, or a file a read of it opens (its entries log, its uses, its
// co-uses, its core block), is another user's to a daemon run by root, or
// a mode keeps this user from it. Its memories are left out whole rather
// than shown without their counts or core block, ranked as they are not.
std::optional<std::string> unreadable(const std::string& dir) {
  std::optional<base::StateFolderProblem> denied = base::foreign_to_root(dir);
  if (!denied) denied = base::read_denial(dir, true);
  for (const std::string_view file : {kEntriesLog, kUsesFile, kAssocFile, kCoreFile}) {
    if (denied) break;
    const std::string path = join(dir, file);
    denied = base::foreign_to_root(path);
    if (!denied) denied = base::read_denial(path, false);
  }
  if (!denied) return std::nullopt;
  return std::move(denied->what);
}

}  // namespace

const std::optional<std::string>& user_memory_left_out() { return t_user_left_out; }

void clear_user_memory_left_out() { t_user_left_out.reset(); }

std::vector<Source> resolve_sources(std::string_view root, std::string_view reader_ref) {
  if (reader_ref == "project" || reader_ref == "channel") {
    std::vector<Source> sources = {{"project", project_dir(root)}};
    std::string user = user_dir();
    if (std::optional<std::string> why = unreadable(user)) {
      base::log_once(std::string(USER_MEMORY_LEFT_OUT) + *why);
      t_user_left_out = std::move(why);
    } else {
      sources.push_back({"user", std::move(user)});
    }
    return sources;
  }
  if (reader_ref == "user") return {{"user", user_dir()}};
  throw std::invalid_argument("unknown reader reference: " + std::string(reader_ref));
}

std::string jsonl_path(std::string_view dir) { return join(dir, kEntriesLog); }
std::string core_path(std::string_view dir) { return join(dir, kCoreFile); }
std::string assoc_path(std::string_view dir) { return join(dir, kAssocFile); }
std::string view_path(std::string_view dir) { return join(dir, kViewFile); }

std::string uses_path(std::string_view jp) {
  if (jp.empty()) throw std::invalid_argument("entries log path is empty");
  return join(internal::parent_dir(jp), kUsesFile);
}

}  // namespace tamberlow::entry_vault
