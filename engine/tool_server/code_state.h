// Code-state marks: what has become of the first file a memory is anchored
// to ("committed", "uncommitted" or "deleted"), judged against one snapshot
// of git's tracked files and working-tree status per tool call. The mark is
// advisory: when git is missing, slow or the folder is no repository, there
// is simply no mark.
#pragma once

#include "engine/base/value.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::tool_server {

using base::Json;

// Each git run gets this long before it is killed.
inline constexpr std::chrono::milliseconds GIT_TIMEOUT{3000};

struct GitIndex {
  // Every tracked path plus every path of the status listing.
  std::set<std::string> all_paths;
  // Last path component -> the paths of all_paths that end in it.
  std::map<std::string, std::vector<std::string>> by_basename;
  // Path -> its two-character short status code; the last line wins.
  std::map<std::string, std::string> status;
};

// Project root -> its index, or nullopt when building one failed. One cache
// serves one rendering, so git runs at most twice per tool call and a
// failure is not retried within it.
using GitCache = std::map<std::string, std::optional<GitIndex>>;

// The index of `root`, built once per cache; nullptr when there is none.
const GitIndex* _git_index(const std::string& root, GitCache& cache);

// The mark for a memory whose `files` value is given as it stands: nullopt
// unless `root` is a non-empty text and the first item of `files` is a
// non-empty text.
std::optional<std::string> _code_state(const Json& root, const Json& files, GitCache& cache);

}  // namespace tamberlow::tool_server
