// Where per-user and per-project state lives: the data root, the daemon
// socket, a project's namespace folder and the switches, markers and logs in
// it, the per-agent folders, and the registry of agent sessions that the
// product did not start itself.
//
// Many processes share these folders without locks, so every file operation
// here is best effort: file-system errors are swallowed, folders that exist
// are accepted, and records that others read are replaced in one rename.
// Errors of another kind reach the caller: std::invalid_argument for a value
// of the wrong type (a payload that is not an object, an alias that is not a
// string), DecodeError for a file whose bytes are not valid UTF-8.
#pragma once

#include "engine/base/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::statedir {

using base::Json;
using OptStr = std::optional<std::string>;

// A file that should hold UTF-8 text does not.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Data root and daemon socket path

// What "~" expands to: HOME, else the password database; "/" when neither
// knows (a folder every path can still be formed under).
std::string home_folder();

// Values fixed once per process, on first use, and never recomputed.
const std::string& CLAUDE_DIR();      // "~/.claude" of the current user
const std::string& TAMBERLOW_ROOT();  // tamberlow_data_root() at that moment
const std::string& NS_INDEX_FILE();   // TAMBERLOW_ROOT joined with "index.json"

// The characters allowed in an external agent's session id.
inline constexpr std::string_view EXT_SID_OK =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

enum class Platform { kMacOS, kWindows, kOther };

// The data-root rule as a pure function, so every platform's branch can be
// checked anywhere. `env` holds the variables that are set (an empty value
// counts as unset); `home` is what "~" expands to.
std::string data_root_for(Platform platform, const std::map<std::string, std::string>& env,
                          const std::string& home);

// The data root for this platform and the current environment (read afresh
// on every call; nothing is created).
std::string tamberlow_data_root();

// Makes the data root `root` when it is missing, with mode 0700 (the
// folders above it as base::make_dirs makes them): it holds the daemon
// socket, the hooks' log and the record of the transcripts handed over,
// which name what the user works on, so only its user may enter it. A
// folder that is there is left as it is. Best effort, like the rest.
void make_data_root(const std::string& root);

// TAMBERLOW_MEMORY_SOCK when set, else "memory.sock" in TAMBERLOW_ROOT, whose
// folder is made (mode 0700: it holds the socket) when missing. The two
// arguments are accepted like those of the per-project paths and ignored:
// one daemon serves every project.
std::string memory_sock(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);

// ---------------------------------------------------------------------------
// Namespace key and folder

// A folder path turned into one path component: a leading drive letter is
// upper-cased, every character but an ASCII letter or digit becomes "-".
std::string _sanitize(const std::string& p);

// The transcript's folder name, else the sanitised `cwd` or
// CLAUDE_PROJECT_DIR, else "_global". A folder name of "." or ".." (or one
// holding NUL) counts as none, so no namespace can climb out of the root.
std::string _canonical_key(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);

// The most the alias index may hold: far more aliases than anyone keeps.
inline constexpr std::size_t NS_INDEX_MAX = std::size_t{1} << 20;

// The alias index "index.json" of the data root as an object; empty when
// missing, unreadable, malformed or longer than NS_INDEX_MAX (which is not
// read, and said once in the log). Throws std::invalid_argument when its
// top-level value is non-empty and not an object.
Json _read_index();

// TAMBERLOW_STATEDIR when set, else the canonical key through the alias index
// (exact key first, then with the case of a leading drive letter swapped).
// Throws std::invalid_argument when the matching alias is not a string.
std::string ns_key(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);

// TAMBERLOW_ROOT joined with ns_key; the folder is made when it can be.
std::string ns_dir(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);

// `basename` in the namespace folder; the entry itself is never touched.
std::string _p(const std::string& basename, const OptStr& transcript_path = std::nullopt,
               const OptStr& cwd = std::nullopt);

// ---------------------------------------------------------------------------
// State path table: one accessor per entry directly in the namespace folder.
// Each only names its entry (making the namespace folder as ns_dir does).

std::string permission_pending(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string permission_resolved_ids(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string picker_pending(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string attention_needed(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string dictating(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string listener_active(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string active(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string mute_while_speaking(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string muted(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string claude_working(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string claude_workflow_active(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string abort_active(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string chime_claimed(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string memory_unavailable(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string graceful_stop(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string suppress_taskstart(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string generating(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string last_utterance(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string recent_cue(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string voice_queue_dir(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string voice_cancel_dir(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string speaking_levels(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string advisory_board(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string advisory_board_loop_count(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string advisory_board_review_log(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string advisory_board_last_review(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string advisory_board_status(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string poller_debug_log(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string notification_debug_log(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string permission_audit_log(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);
std::string pulse_debug_log(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt);

// ---------------------------------------------------------------------------
// Capped debug logs

// TAMBERLOW_DEBUG_LOGS == "1", or ".debug-logging" in TAMBERLOW_ROOT, or a
// development build (a packaged build is configured with TAMBERLOW_PACKAGED).
bool debug_logging_enabled();

// How much of the end of a capped log is read: its newest lines that fit
// (a log that keeps a few dozen lines never comes near it). A longer log
// (a line of a daemon's reply, bytes appended by another program, a hole
// a truncate left) costs no more: the line cut by the start of what is
// read is left out, and so are the lines before it.
inline constexpr std::int64_t LOG_TAIL_MAX = std::int64_t{256} << 10;

// How append_capped takes a log whose lines are not all UTF-8.
enum class NotUtf8 {
  kThrow,  // DecodeError, the log left as it is
  kKeep,   // its lines kept as they are, bytes and all, and the new one added
};

// Adds `line` to the text log at `path` and keeps only the newest
// `max_lines` entries (a cap below 1 counts as 1) of those in its last
// LOG_TAIL_MAX bytes, each a whole line. Nothing is added when `already`
// (if given) holds for an entry kept: what is said once stays said once.
// The log is replaced whole (a unique temporary, then a rename), so a
// reader or a second writer never meets a cut line. It is read only as a
// regular file of the user's, never through a link (base::open_own_file):
// a link at `path` counts as no log, and the rename replaces the link, not
// what it leads to; anything else (a folder, a pipe, another user's file)
// is left as it is. File-system errors are swallowed; an existing log that
// is not UTF-8 throws DecodeError unless `not_utf8` keeps it.
void append_capped(const std::string& path, const std::string& line, long long max_lines = 10,
                   const std::function<bool(std::string_view entry)>& already = {},
                   NotUtf8 not_utf8 = NotUtf8::kThrow);

// append_capped while debug logging is on.
void debug_append(const std::string& path, const std::string& line, long long max_lines = 100);

// ---------------------------------------------------------------------------
// Agent session ids, folders and markers

// Non-empty, at most 64 characters, all of EXT_SID_OK.
bool _ext_sid_ok(const OptStr& sid);

// The payload's acceptable "session_id" (a string, or an integer in decimal),
// absent for the product's own agents and sub-processes.
OptStr external_session_id(const Json& payload);

// The namespace key of a hook payload ("transcript_path", "cwd"), which from
// now on fixes the namespace of this process and its children: it is put in
// TAMBERLOW_STATEDIR, and the external session id in TAMBERLOW_EXT_SID.
// Throws std::invalid_argument for a payload that is not an object.
//
// This writes the process environment: call it from the main thread before
// any other thread starts (and before other threads read the environment).
std::string ns_from_payload(const Json& payload);

// The agent's own folder, namespace/"agents"/<ws>__<agent> for the product's
// own agents or namespace/"agents"/"ext__"<session_id>; made when missing.
// Absent when neither applies.
OptStr agent_dir(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt,
                 const OptStr& session_id = std::nullopt);
OptStr _agent_marker(const std::string& name, const OptStr& transcript_path = std::nullopt,
                     const OptStr& cwd = std::nullopt, const OptStr& session_id = std::nullopt);

// Set a marker (a file holding "1") / clear it; absent or empty paths do nothing.
void _touch(const OptStr& path);
void _rm(const OptStr& path);

void set_agent_working(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt,
                       const OptStr& session_id = std::nullopt);
void clear_agent_working(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt,
                         const OptStr& session_id = std::nullopt);
void set_agent_permission(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt,
                          const OptStr& session_id = std::nullopt);
void clear_agent_permission(const OptStr& transcript_path = std::nullopt, const OptStr& cwd = std::nullopt,
                            const OptStr& session_id = std::nullopt);

// ---------------------------------------------------------------------------
// Host process detection

// Inside a terminal or extension host of the VS Code editor, by the environment.
bool hosted_in_vscode();

struct HostAncestry {
  std::optional<long long> pid;  // nearest ancestor whose command line names the agent host
  OptStr kind;                   // "panel" or "cli"; absent exactly when pid is
  std::vector<long long> ancestors;  // parent first, at most 15
};

// Walks up the parent processes with the `ps` program (5 s time-out per
// step). Never fails: whatever stops the walk leaves what was found so far.
HostAncestry _claude_ancestor();

// ---------------------------------------------------------------------------
// External session registry

// "External Agent N", N one above the highest number among the records in
// `agents_root` (at least 1).
std::string _next_external_name(const std::string& agents_root);

// Registers the payload's session, refreshes a registration whose host is
// alive, re-registers it under a new host, or removes it when it does not
// belong in the registry.
void note_external_session(const Json& payload);
// Refreshes the record's last-seen time (its modification time).
void touch_external_session(const Json& payload);
// Removes the session's folder.
void drop_external_session(const Json& payload);

// ---------------------------------------------------------------------------
// Orphan process reaping

// Ids of orphaned speech processes (parent 1, "tamberlow" plus one of the
// speech program names in the command line) in a "pid ppid command"
// listing, never `me`.
std::vector<long long> orphan_pids_to_reap(const OptStr& ps_output, long long me);

}  // namespace tamberlow::statedir
