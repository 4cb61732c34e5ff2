// What both hook programs (the prompt hook and the capture hook) read on
// every run before they do any work: their environment, the switch files in
// the data root, the hook payload on standard input, and where the daemon's
// socket is. The prompt hook also keeps the per-project "memory-unavailable"
// marker here.
//
// Nothing is cached: a switch changed between two prompts takes effect at the
// next one. None of these functions fails towards its caller; every failure
// becomes a fixed fallback value, because a hook must never disturb the host.
// A switch file that is damaged (longer than any switch, not readable, not
// text, or none of the words it takes) counts as not set, and the damage is
// said once in the log (base/log.h, which a hook hands to its own log),
// naming the file. Every file is read bounded by the most it may hold.
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::hook_switches {

using base::Json;

// The longest a hook waits for its payload on standard input: a host that
// leaves the pipe open must not keep it running.
inline constexpr double STDIN_DEADLINE_SEC = 5.0;

// Environment variables.
inline constexpr const char* SKIP_MEMORY_VAR = "TAMBERLOW_SKIP_MEMORY";
inline constexpr const char* SUBPROCESS_VAR = "TAMBERLOW_SUBPROCESS";
inline constexpr const char* WORKSPACE_ID_VAR = "TAMBERLOW_WORKSPACE_ID";
inline constexpr const char* PROJECT_DIR_VAR = "CLAUDE_PROJECT_DIR";
inline constexpr const char* AGENT_ID_VAR = "TAMBERLOW_AGENT_ID";
inline constexpr const char* MEMORY_SOCK_VAR = "TAMBERLOW_MEMORY_SOCK";
inline constexpr const char* MEMORY_INJECT_VAR = "TAMBERLOW_MEMORY_INJECT";
inline constexpr const char* MEMORY_AUTOCAPTURE_VAR = "TAMBERLOW_MEMORY_AUTOCAPTURE";
inline constexpr const char* MEMORY_EXTRACTION_VAR = "TAMBERLOW_MEMORY_EXTRACTION";

// Switch files, directly in the data root.
inline constexpr const char* DISABLED_FILE = "memory-disabled";
inline constexpr const char* INJECT_OFF_FILE = "memory-inject-off";
inline constexpr const char* CONTEXT_SIZE_FILE = "memory-context-size";
inline constexpr const char* EXTRACTION_MODE_FILE = "memory-extraction-mode";

inline constexpr const char* DEFAULT_CONTEXT_SIZE = "standard";
inline constexpr const char* DEFAULT_EXTRACTION_MODE = "local";

// ---------------------------------------------------------------------------
// Environment and payload

// The variable's value when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name);

// TAMBERLOW_SKIP_MEMORY / TAMBERLOW_SUBPROCESS hold a non-empty value.
bool skip_memory();
bool subprocess();

// TAMBERLOW_WORKSPACE_ID, or "" when unset or empty.
std::string workspace_id();

// The hook payload from the whole text of standard input: the decoded object,
// or an empty object when the bytes are not exactly one JSON document in
// valid UTF-8, or are a JSON document other than an object (hosts never send
// one; treating it as empty keeps the hook silent).
Json parse_payload(std::string_view input);

// A string key of the payload, "" when missing, empty or not a string.
std::string payload_text(const Json& payload, std::string_view key);

// CLAUDE_PROJECT_DIR when non-empty, else the payload's "cwd" when non-empty,
// else the process's working directory ("" when even that is gone).
std::string project_root(const Json& payload);

// ---------------------------------------------------------------------------
// Switches

// TAMBERLOW_MEMORY_SOCK when non-empty, else "memory.sock" in the data root;
// nothing when the state-directory services fail. The path is not tested.
std::optional<std::string> _memory_sock_path(const std::string& root);
// The capture hook's name for the same rule.
inline std::optional<std::string> _sock(const std::string& root) { return _memory_sock_path(root); }

// "memory-disabled" exists in the data root (a file or a folder). This copy
// reads no environment variable; the daemon's own test does.
bool _memory_disabled();

// TAMBERLOW_MEMORY_INJECT exactly "0", or "memory-inject-off" exists.
bool _inject_disabled();

// TAMBERLOW_MEMORY_AUTOCAPTURE exactly "0" (the capture hook's off switch;
// unset, empty or any other value leaves capture on).
bool autocapture_off();

// "compact", "standard" or "rich" from "memory-context-size" (trimmed, any
// letter case); "standard" for anything else (said once, unless blank) or
// when the file is missing or damaged.
std::string _context_size();

// "local" or "off" from "memory-extraction-mode" as written, "agent" and
// "hybrid" mapped to "local"; otherwise (another word is said once, as is a
// damaged file) TAMBERLOW_MEMORY_EXTRACTION unchanged (even unvalidated), or
// "local" when that is unset.
std::string _extraction_mode();

// Writes "1" into the project's "memory-unavailable" marker when
// `unavailable` (unless it holds just that), removes it otherwise; the
// project's folder in the data root is named from `root` in its normal form
// (base::normal_form). Errors leave it as far as it got. Nothing is written
// or removed through a link: the folders below the data root are opened
// one beneath the other, none through a link (a link or anything else that
// is no folder in the place of one is said once in the log), and only a
// regular file of the user's is written at the marker's name
// (base::open_own_file_at): a link or a pipe there is neither written
// through nor waited on, and is said once in the log; removing the marker
// removes whatever stands at its name.
void _mark_unavailable(const std::string& root, bool unavailable);

}  // namespace tamberlow::hook_switches
