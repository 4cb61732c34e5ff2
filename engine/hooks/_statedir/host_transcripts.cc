/*
 * Resolves the candidate transcript folders to real paths and matches a file against them in list
 * order, building the list anew from the environment on each call.
 */
#include "engine/hooks/_statedir/host_transcripts.h"

#include "engine/base/path_norm.h"

#include <algorithm>
#include <cstdlib>

namespace tamberlow::statedir {

std::vector<std::string> host_transcript_folders() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& folder) {
    // Duplicates are judged on the resolved path: with CLAUDE_CONFIG_DIR set to "~/.claude", the
    // first two candidates are the same folder and give one entry.
    std::string real = base::realpath_lenient(folder);
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(std::move(real));
  };
  const char* config = std::getenv("CLAUDE_CONFIG_DIR");
  if (config != nullptr && *config != '\0') {
    add(base::join_path(base::expand_user(config), HOST_FOLDER_NAME));
  }
  add(base::expand_user("~/.claude/projects"));
  add(base::expand_user("~/.config/claude/projects"));
  return out;
}

std::optional<std::string> host_folder_of(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const std::string real = base::realpath_lenient(path);
  for (const std::string& folder : host_transcript_folders()) {
    if (base::lies_below(real, folder)) return folder;
  }
  return std::nullopt;
}

}  // namespace tamberlow::statedir
