#include "engine/tool_server/code_state.h"

#include "engine/base/path_norm.h"
#include "engine/base/process.h"
#include "engine/base/text.h"

#include <sys/stat.h>

#include <climits>

namespace tamberlow::tool_server {
namespace {

// Stdout of one git run in `root`, or nullopt for any failure (not started,
// killed at the deadline, non-zero status, output that is not UTF-8).
// core.quotepath=off keeps non-ASCII names as they are, so they match the
// memory's paths instead of showing up C-quoted and looking unknown.
// --no-optional-locks keeps "status" from taking the index lock, so a
// commit the user runs at the same moment cannot fail because of us.
std::optional<std::string> run_git(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "--no-optional-locks", "-c", "core.quotepath=off", "-C", root};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunResult r = base::run_capture(argv, GIT_TIMEOUT);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  if (!base::is_valid_utf8(r.out)) return std::nullopt;
  return std::move(r.out);
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<GitIndex> build_index(const std::string& root) {
  // Both runs happen whatever the first returned.
  auto tracked = run_git(root, {"ls-files"});
  auto status = run_git(root, {"status", "--porcelain"});
  if (!tracked || !status) return std::nullopt;

  GitIndex idx;
  for (auto& line : base::split_lines(*tracked)) idx.all_paths.insert(line);
  for (const auto& line : base::split_lines(*status)) {
    std::string code = base::cp_slice(line, 0, 2);
    std::string path = base::strip(base::cp_slice(line, 3, LLONG_MAX));
    // A rename or copy names "old -> new"; the new path is the one on disk.
    if (auto arrow = path.rfind(" -> "); arrow != std::string::npos) path = base::strip(path.substr(arrow + 4));
    path = base::strip_chars(path, "\"");
    idx.status[path] = std::move(code);
  }
  for (const auto& [path, code] : idx.status) idx.all_paths.insert(path);
  for (const auto& path : idx.all_paths) idx.by_basename[last_component(path)].push_back(path);
  return idx;
}

bool ends_with_component(const std::string& path, const std::string& p) { return base::ends_with(path, "/" + p); }

// The one path of the index that stands for `p`: p itself, else the only
// path ending in "/p", else the only path with p's last component.
std::optional<std::string> match_path(const GitIndex& idx, const std::string& p) {
  if (idx.all_paths.count(p) != 0) return p;
  std::optional<std::string> suffix_match;
  int suffix_hits = 0;
  for (const auto& path : idx.all_paths) {
    if (ends_with_component(path, p)) {
      ++suffix_hits;
      suffix_match = path;
    }
  }
  if (suffix_hits == 1) return suffix_match;
  auto it = idx.by_basename.find(last_component(p));
  if (it != idx.by_basename.end() && it->second.size() == 1) return it->second.front();
  return std::nullopt;
}

bool has_visible_char(const std::string& code) { return !base::strip(code).empty(); }

bool present_on_disk(const std::string& root, const std::string& p) {
  std::string full = p;
  if (!base::starts_with(p, "/")) full = base::ends_with(root, "/") ? root + p : root + "/" + p;
  struct stat st;
  return ::stat(full.c_str(), &st) == 0;
}

}  // namespace

const GitIndex* _git_index(const std::string& root, GitCache& cache) {
  auto it = cache.find(root);
  if (it == cache.end()) it = cache.emplace(root, build_index(root)).first;
  return it->second ? &*it->second : nullptr;
}

std::optional<std::string> _code_state(const Json& root, const Json& files, GitCache& cache) {
  if (!root.is_string() || root.get_ref<const std::string&>().empty()) return std::nullopt;
  if (!files.is_array() || files.empty() || !files.front().is_string()) return std::nullopt;
  const std::string& p = files.front().get_ref<const std::string&>();
  if (p.empty()) return std::nullopt;
  // The folder the daemon files the project's memories in: ".." is taken
  // with the name before it, as the daemon does, never by the kernel
  // through a link ("<P>/L/.." with L -> Q/sub is P, not Q).
  const std::string root_path = base::normal_form(root.get_ref<const std::string&>());

  const GitIndex* idx = _git_index(root_path, cache);
  if (idx == nullptr) return std::nullopt;

  if (auto match = match_path(*idx, p)) {
    auto st = idx->status.find(*match);
    const std::string code = st == idx->status.end() ? "" : st->second;
    if (code.find('D') != std::string::npos) return "deleted";
    if (has_visible_char(code)) return "uncommitted";
    return "committed";
  }
  // Nothing tracked stands for it: a deletion may still name it.
  const std::string base_name = last_component(p);
  for (const auto& [path, code] : idx->status) {
    if (code.find('D') == std::string::npos) continue;
    if (path == p || ends_with_component(path, p) || last_component(path) == base_name) return "deleted";
  }
  if (present_on_disk(root_path, p)) return "uncommitted";
  return std::nullopt;
}

}  // namespace tamberlow::tool_server
