// Programs and folders of the build, found through the path map the build
// writes beside CMakeCache.txt ("<key>\t<path>" lines). Test programs always
// run from inside their build folder, so the map is found by walking up from
// the running program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/testing/testing.h"

namespace tamberlow::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPathMapFile = "tamberlow_paths.txt";

std::map<std::string, std::string> load_path_map() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty(); dir = dir.parent_path()) {
    const fs::path map = dir / kPathMapFile;
    if (fs::exists(map, ec)) {
      std::map<std::string, std::string> out;
      for (const std::string& line : base::split_lf(base::read_file(map.string()).value_or(""))) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
      }
      return out;
    }
    if (dir == dir.root_path()) break;
  }
  return {};
}

}  // namespace

const char* build_path(const char* key) {
  static const std::map<std::string, std::string> map = load_path_map();
  const auto it = map.find(key);
  if (it == map.end()) {
    // A missing key is a fault of the build files, not of the code under test.
    std::fprintf(stderr, "no path for \"%s\" in the build's %s\n", key, kPathMapFile);
    std::abort();
  }
  return it->second.c_str();
}

}  // namespace tamberlow::testing
