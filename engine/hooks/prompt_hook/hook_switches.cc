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
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tamberlow::hook_switches {

namespace {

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

// Whether the marker holds just its byte. No more is read: a longer one,
// whatever it holds, is written anew.
bool marker_set(const std::string& path) {
  const base::UniqueFd fd(base::open_own_file(path, O_RDONLY));
  return fd.get() >= 0 && base::read_range(fd.get(), 0, kMarkerSize + 1) == kMarkerContent;
}

// Creates or empties the file and writes the marker into it. Whatever else
// stands at its name (a link, which would have the file it leads to cut,
// a pipe, which would hold the prompt) is left as it is, and said once.
void write_marker(const std::string& path) {
  const base::UniqueFd fd(base::open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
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
  std::string marker;
  try {
    // Named from the root's normal form, the one the daemon files the
    // project's memory under: every spelling of the folder ("<p>/",
    // "<p>/./", "<p>/sub/..") sets and clears the one marker.
    marker = statedir::memory_unavailable(std::nullopt, root.empty() ? root : base::normal_form(root));
  } catch (...) {
    return;
  }
  if (unavailable) {
    // Already marked: rewriting the same byte would only cost a disk flush
    // on every prompt while the daemon is down.
    if (marker_set(marker)) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path(), ec);
    write_marker(marker);
  } else {
    // Whatever stands there, a link or a pipe too: the name is removed,
    // never what it leads to.
    (void)base::remove_file(marker);
  }
}

}  // namespace tamberlow::hook_switches
