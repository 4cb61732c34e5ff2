// The per-user data root, the values fixed once per process, and the daemon
// socket path.
#include "engine/base/files.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tamberlow::statedir {

using internal::env_value;
using internal::join_path;

namespace {

constexpr const char* kDataDirVar = "TAMBERLOW_DATA_DIR";
constexpr const char* kSockVar = "TAMBERLOW_MEMORY_SOCK";
constexpr const char* kAppDataVar = "APPDATA";
constexpr const char* kXdgDataVar = "XDG_DATA_HOME";
constexpr const char* kSocketName = "memory.sock";
constexpr const char* kIndexName = "index.json";

// Fixed at compile time. data_root_for takes the platform as an argument instead, so the rules of
// each platform can be run on any of them.
Platform this_platform() {
#if defined(__APPLE__)
  return Platform::kMacOS;
#elif defined(_WIN32)
  return Platform::kWindows;
#else
  return Platform::kOther;
#endif
}

std::string env_in(const std::map<std::string, std::string>& env, const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Adds a separator only where the base lacks one: "/home/u/" and ".local" give "/home/u/.local",
// with no double slash. An empty base gets none, so the result is then a relative path.
std::string join_all(std::string base, std::initializer_list<const char*> parts, char sep) {
  for (const char* part : parts) {
    if (!base.empty() && base.back() != '/' && base.back() != sep) base += sep;
    base += part;
  }
  return base;
}

struct LoadTimeValues {
  std::string claude_dir;
  std::string root;
  std::string ns_index_file;
};

// Computed together, in this order, the first time any of them is read.
const LoadTimeValues& load_time_values() {
  // A function-local static is initialised once, even with several threads, so later changes to
  // HOME or the data variables do not move these paths within the process. The references handed
  // out below stay valid until exit.
  static const LoadTimeValues values = [] {
    LoadTimeValues v;
    v.claude_dir = join_path(home_folder(), ".claude");
    v.root = tamberlow_data_root();
    v.ns_index_file = join_path(v.root, kIndexName);
    return v;
  }();
  return values;
}

}  // namespace

std::string home_folder() {
  if (auto home = env_value("HOME")) return *home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and only the null result tells. pw_dir
  // points into buf, so it is copied into the returned string before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "/";
}

const std::string& CLAUDE_DIR() { return load_time_values().claude_dir; }
const std::string& TAMBERLOW_ROOT() { return load_time_values().root; }
const std::string& NS_INDEX_FILE() { return load_time_values().ns_index_file; }

std::string data_root_for(Platform platform, const std::map<std::string, std::string>& env,
                          const std::string& home) {
  // The override is used exactly as given on every platform, with no product folder appended.
  // Otherwise, for home "/home/u" on kOther, the root is "/home/u/.local/share/tamberlow", or
  // "/x/tamberlow" when XDG_DATA_HOME is "/x".
  if (auto dir = env_in(env, kDataDirVar); !dir.empty()) return dir;
  switch (platform) {
    case Platform::kMacOS:
      return join_all(home, {"Library", "Application Support", "Tamberlow"}, '/');
    case Platform::kWindows: {
      std::string appdata = env_in(env, kAppDataVar);
      if (appdata.empty()) appdata = join_all(home, {"AppData", "Roaming"}, '\\');
      return join_all(appdata, {"Tamberlow"}, '\\');
    }
    case Platform::kOther:
      break;
  }
  if (auto xdg = env_in(env, kXdgDataVar); !xdg.empty()) return join_all(xdg, {"tamberlow"}, '/');
  return join_all(home, {".local", "share", "tamberlow"}, '/');
}

std::string tamberlow_data_root() {
  std::map<std::string, std::string> env;
  for (const char* name : {kDataDirVar, kAppDataVar, kXdgDataVar}) {
    if (auto v = env_value(name)) env[name] = *v;
  }
  // The home folder matters only when no override names the root.
  const bool needs_home = !env.count(kDataDirVar);
  return data_root_for(this_platform(), env, needs_home ? home_folder() : std::string());
}

void make_data_root(const std::string& root) {
  if (root.empty() || base::is_dir(root)) return;
  // Only the last folder gets mode 0700 from here; its parents are left to make_dirs, and a root
  // that already exists keeps its mode. A bare name has no parent to make.
  if (const std::string parent = internal::dir_part(root); !parent.empty()) base::make_dirs(parent);
  ::mkdir(root.c_str(), 0700);  // EEXIST from a racing process is fine
}

std::string memory_sock(const OptStr& /*transcript_path*/, const OptStr& /*cwd*/) {
  // Read on every call, unlike the cached root. An override is returned without making its folder,
  // and since both parameters are ignored, all namespaces share one socket.
  if (auto sock = env_value(kSockVar)) return *sock;
  internal::make_dirs_quietly(TAMBERLOW_ROOT());
  return join_path(TAMBERLOW_ROOT(), kSocketName);
}

}  // namespace tamberlow::statedir
