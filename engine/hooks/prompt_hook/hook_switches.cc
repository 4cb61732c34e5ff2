#include "engine/hooks/prompt_hook/hook_switches.h"

#include "engine/base/fd_read.h"
#include "engine/base/fd_write.h"
#include "engine/base/files.h"
#include "engine/base/log.h"
#include "engine/base/own_file.h"
#include "engine/base/path_norm.h"
#include "engine/base/small_file.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/_statedir/switch_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tamberlow::hook_switches {

namespace {

constexpr const char* kMarkerName = "memory-unavailable";
constexpr const char* kMarkerContent = "1";
constexpr std::int64_t kMarkerSize = 1;

// A file directly in the data root. Throws only what the state-directory
// services throw, so every caller keeps it inside its own guard.
std::string in_data_root(const char* name) {
  std::string path = statedir::TAMBERLOW_ROOT();
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// What a switch file holds, for a line of the log: its trimmed text, cut.
std::string held_text(std::string_view text) {
  constexpr std::size_t kShown = 40;
  const std::string shown = base::strip(text);
  if (base::cp_len(shown) <= kShown) return fmt::format("\"{}\"", shown);
  return fmt::format("\"{}...\"", base::cp_head(shown, kShown));
}

// The content of a switch file as valid UTF-8 text; nothing when there is
// no such file, or when it is damaged (too long, not readable, not text),
// which is said once in the log: it then counts as not set.
std::optional<std::string> read_switch_text(const char* name) {
  const std::string path = in_data_root(name);
  std::optional<std::string> raw = statedir::read_switch_file(path);
  if (!raw) {
    base::say_unread(path, errno, "it counts as not set");
    return std::nullopt;
  }
  if (!base::is_valid_utf8(*raw)) {
    base::log_once(path + " is not UTF-8 text: it counts as not set");
    return std::nullopt;
  }
  return raw;
}

// Says once that the switch file holds none of the words it takes.
void say_unknown(const char* name, std::string_view text, std::string_view words) {
  try {
    base::log_once(in_data_root(name) + " holds " + held_text(text) + ", none of " + std::string(words) +
                   ": it counts as not set");
  } catch (...) {
  }
}

// An on/off switch file: anything at its path (a file or a folder) is on;
// a data root that cannot be worked out leaves the switch off.
bool switch_present(const char* name) {
  try {
    return base::file_exists(in_data_root(name));
  } catch (...) {
    return false;
  }
}

// Exactly "0" turns a feature off; unset, empty or any other value does not.
bool env_is_zero(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "0";
}

// Letter case of the accepted words. Only ASCII needs folding: no other
// upper-case character lowers to a letter of "compact", "standard" or "rich".
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// What stands at `path` (the entry `name` of the folder open at `dir_fd`)
// in place of a folder, for a line of the log.
std::string not_a_folder(int dir_fd, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fmt::format("{} cannot be opened ({})", path, std::strerror(err));
  }
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, which is not followed";
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is {}, not a folder", path, base::entry_kind(st.st_mode));
  return fmt::format("{} cannot be opened ({})", path, std::strerror(err));
}

// The folder that holds the project's marker, `key` (the project's
// namespace key) in the data root `root`: open, or -1 when it is missing
// (and not `make`) or cannot be had. Below the data root each folder is
// opened beneath the one before it and never through a link, so a link put
// in place of the project's folder (or of one on the way, for a key of
// several folders) has nothing written or removed where it leads; it, or
// whatever else stands there, is said once in the log. The data root
// itself is reached as its path says: it is where the user puts it. With
// `make`, what is missing is made, as a namespace folder is.
base::UniqueFd marker_folder(const std::string& root, const std::string& key, bool make) {
  // A key that is a path of its own names its folder whole, as it names
  // the namespace.
  const bool own_path = !key.empty() && key.front() == '/';
  std::string at = own_path ? key : root;
  if (make && own_path) {
    (void)base::make_dirs(at);
  } else if (make) {
    statedir::make_data_root(at);
  }
  base::UniqueFd folder(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (own_path) return folder;
  for (const std::string& name : base::split_on(key, "/")) {
    if (folder.get() < 0) break;
    if (name.empty() || name == ".") continue;
    at = base::join_path(at, name);
    if (make) (void)::mkdirat(folder.get(), name.c_str(), 0755);
    base::UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno != ENOENT) {
      base::log_once(not_a_folder(folder.get(), name, at, errno) +
                     ": the project's marker is not written or removed in it; remove it");
    }
    folder = std::move(next);
  }
  return folder;
}

// Whether the marker holds just its byte. No more is read: a longer one,
// whatever it holds, is written anew.
bool marker_set(int folder, const std::string& name) {
  const base::UniqueFd fd(base::open_own_file_at(folder, name, O_RDONLY));
  return fd.get() >= 0 && base::read_range(fd.get(), 0, kMarkerSize + 1) == kMarkerContent;
}

// Creates or empties the file and writes the marker into it. Whatever else
// stands at its name (a link, which would have the file it leads to cut,
// a pipe, which would hold the prompt) is left as it is, and said once.
void write_marker(int folder, const std::string& name, const std::string& path) {
  const base::UniqueFd fd(base::open_own_file_at(folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) {
    if (errno != ENOENT) {
      base::log_once(base::own_file_problem(path, errno) + ": the marker is not written; remove it");
    }
    return;
  }
  (void)base::write_all(fd.get(), kMarkerContent, kMarkerSize);
}

}  // namespace

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool skip_memory() { return env_nonempty(SKIP_MEMORY_VAR).has_value(); }
bool subprocess() { return env_nonempty(SUBPROCESS_VAR).has_value(); }

std::string workspace_id() { return env_nonempty(WORKSPACE_ID_VAR).value_or(""); }

Json parse_payload(std::string_view input) {
  // A byte-order mark is not part of a JSON text; the parser would skip it.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (!base::is_valid_utf8(input) || input.substr(0, kBom.size()) == kBom) return Json::object();
  try {
    Json doc = Json::parse(input);
    if (doc.is_object()) return doc;
  } catch (const Json::exception&) {
  }
  return Json::object();
}

std::string payload_text(const Json& payload, std::string_view key) { return base::get_str(payload, key, ""); }

std::string project_root(const Json& payload) {
  if (auto dir = env_nonempty(PROJECT_DIR_VAR)) return *dir;
  std::string cwd = payload_text(payload, "cwd");
  if (!cwd.empty()) return cwd;
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? std::string() : here.string();
}

std::optional<std::string> _memory_sock_path(const std::string& root) {
  if (auto sock = env_nonempty(MEMORY_SOCK_VAR)) return sock;
  try {
    return statedir::memory_sock(std::nullopt, root);
  } catch (...) {
    return std::nullopt;
  }
}

bool _memory_disabled() { return switch_present(DISABLED_FILE); }

bool _inject_disabled() { return env_is_zero(MEMORY_INJECT_VAR) || switch_present(INJECT_OFF_FILE); }

bool autocapture_off() { return env_is_zero(MEMORY_AUTOCAPTURE_VAR); }

std::string _context_size() {
  try {
    // Text that is not UTF-8 counts like an unreadable file: the user's
    // choice cannot be known, and the default still gets memory injected.
    if (auto text = read_switch_text(CONTEXT_SIZE_FILE)) {
      std::string size = ascii_lower(base::strip(*text));
      if (size == "compact" || size == "standard" || size == "rich") return size;
      if (!size.empty()) say_unknown(CONTEXT_SIZE_FILE, *text, "compact, standard and rich");
    }
  } catch (...) {
  }
  return DEFAULT_CONTEXT_SIZE;
}

std::string _extraction_mode() {
  try {
    if (auto text = read_switch_text(EXTRACTION_MODE_FILE)) {
      std::string mode = base::strip(*text);
      if (mode == "local" || mode == "off") return mode;
      if (mode == "agent" || mode == "hybrid") return DEFAULT_EXTRACTION_MODE;
      if (!mode.empty()) say_unknown(EXTRACTION_MODE_FILE, *text, "local, agent, hybrid and off (in lower case)");
    }
  } catch (...) {
  }
  const char* env = std::getenv(MEMORY_EXTRACTION_VAR);
  return env != nullptr ? std::string(env) : std::string(DEFAULT_EXTRACTION_MODE);
}

void _mark_unavailable(const std::string& root, bool unavailable) {
  std::string data_root, key, marker;
  try {
    data_root = statedir::TAMBERLOW_ROOT();
    // Named from the root's normal form, the one the daemon files the
    // project's memory under: every spelling of the folder ("<p>/",
    // "<p>/./", "<p>/sub/..") sets and clears the one marker.
    key = statedir::ns_key(std::nullopt, root.empty() ? root : base::normal_form(root));
    marker = base::join_path(base::join_path(data_root, key), kMarkerName);
  } catch (...) {
    return;
  }
  const base::UniqueFd folder = marker_folder(data_root, key, unavailable);
  if (folder.get() < 0) return;
  if (unavailable) {
    // Already marked: rewriting the same byte would only cost a disk flush
    // on every prompt while the daemon is down.
    if (!marker_set(folder.get(), kMarkerName)) write_marker(folder.get(), kMarkerName, marker);
  } else {
    // Whatever stands there, a link or a pipe too: the name is removed,
    // never what it leads to.
    (void)::unlinkat(folder.get(), kMarkerName, 0);
  }
}

}  // namespace tamberlow::hook_switches
