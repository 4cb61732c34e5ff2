/*
 * Decides whether a path counts as a host transcript, and returns it resolved or gives the reason
 * for refusing it. Lengths are checked first, then the path is resolved, its suffix and file type
 * are tested, and last comes its place: below a known folder, or below a folder the caller named,
 * which has to meet stricter tests. All but the length is judged on the resolved path, and that is
 * the path returned, so callers should open it rather than the one they passed in.
 */
#include "engine/hooks/recall_daemon/common/host_transcript.h"

#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/host_transcripts.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {

namespace {

namespace sd = statedir;

constexpr std::string_view kSuffix = ".jsonl";
std::string too_long() { return "longer than a path can be (PATH_MAX, " + std::to_string(PATH_MAX) + " bytes)"; }

// The path's components after `folder` + "/".
std::vector<std::string_view> parts_below(std::string_view path, std::string_view folder) {
  // `path` must begin with `folder` and a slash, as that many characters are skipped unchecked.
  // With folder "/h/x", "/h/x/p/s.jsonl" gives {"p", "s.jsonl"}. The views point into `path` and
  // must not outlive it.
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(folder.size() + 1);
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    out.push_back(rest.substr(0, slash));
  }
  out.push_back(rest);
  return out;
}

// The host's layout below its transcript folder: a session's transcript in
// its project's folder, or a sub-agent's beside it.
bool has_host_layout(std::string_view path, std::string_view folder) {
  // Two parts are a project folder and a file. Four pass only when the third is the sub-agents
  // folder and the fourth starts with the sub-agent prefix; any other depth is refused.
  const std::vector<std::string_view> p = parts_below(path, folder);
  if (p.size() == 2) return true;
  return p.size() == 4 && p[2] == sd::SUBAGENTS_FOLDER && base::starts_with(p[3], sd::SUBAGENT_PREFIX);
}

bool below_known_folder(std::string_view resolved) {
  std::vector<std::string> folders = sd::host_transcript_folders();
  // Resolved so that it still matches the already resolved path when the folder is reached through
  // a symlink.
  folders.push_back(base::realpath_lenient(base::expand_user("~/.codex/sessions")));
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return base::lies_below(resolved, f); });
}

bool below_named_folder(std::string_view resolved, std::string_view named_folder) {
  // A relative name would depend on the daemon's working directory, so only an absolute one goes
  // on.
  if (named_folder.empty() || named_folder.front() != '/') return false;
  const std::string folder = base::realpath_lenient(named_folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::size_t slash = folder.rfind('/');
  // The name is tested after resolving, so a symlink named like the host folder but leading to a
  // folder of another name doesn't pass.
  if (std::string_view(folder).substr(slash + 1) != sd::HOST_FOLDER_NAME) return false;
  return base::lies_below(resolved, folder) && has_host_layout(resolved, folder);
}

}  // namespace

HostTranscript host_transcript(std::string_view path, std::string_view named_folder) {
  if (path.empty()) return {std::nullopt, "no path"};
  // Refused before any look at the file system: no call takes such a path,
  // and resolving one costs time growing with its length.
  if (path.size() >= PATH_MAX) return {std::nullopt, too_long()};
  // The bound is `>=` because PATH_MAX counts the terminating null byte: at 4096, the longest
  // usable path has 4095 bytes.
  if (named_folder.size() >= PATH_MAX) return {std::nullopt, "its transcript_folder is " + too_long()};
  std::string resolved = base::realpath_lenient(path);
  if (!base::ends_with(resolved, kSuffix)) return {std::nullopt, "not a .jsonl file"};
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return {std::nullopt, "no such file"};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, "not a regular file"};
  // `named_folder` is consulted only when no known folder matches, so a relative or missing one
  // doesn't spoil a path that passes without it.
  if (!below_known_folder(resolved) && !below_named_folder(resolved, named_folder)) {
    return {std::nullopt, "not below a host transcript folder"};
  }
  return {std::move(resolved), {}};
}

std::optional<std::string> host_transcript_path(std::string_view path) { return host_transcript(path).path; }

// Judges by the file name alone and never looks at the file system, so it also answers for a file
// that doesn't exist.
bool is_subagent_transcript(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base::starts_with(name, sd::SUBAGENT_PREFIX) && base::ends_with(name, kSuffix);
}

}  // namespace tamberlow::recall_daemon
