// The library behind the product's command line ("tamberlow-memory") that
// connects the memory to agent hosts: per-agent flag files in the data root,
// managed blocks in host files (the Codex CLI's `~/.codex/config.toml` and a
// project's `AGENTS.md`), the project briefing kept in that block, and the
// capture of Codex session logs. No program of the system calls it.
//
// Host files belong to the user. Everything outside a managed block is the
// user's text and survives every operation (up to the white space where a
// block is joined in or taken out). A file is never cut short or mixed with
// another writer's: every rewrite goes to a unique temporary file in the
// target's folder, is synced, and is renamed over the target; a symbolic link
// is written through to its target and the file's permission bits are kept.
// What another program writes to the file meanwhile is not lost: a file
// changed between the read and the rename is edited again (see
// internal::rewrite_file). A file that exists but cannot be read, is not a
// regular file (a FIFO, a device), or whose bytes are not UTF-8, makes a
// write fail with nothing written (HostFileError).
//
// Failures reach the caller as exceptions: HostFileError for host files and
// the cursor file, std::invalid_argument for an unknown agent name. A daemon
// that is absent or does not answer is never a failure.
#pragma once

#include "engine/base/value.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::host_wiring {

using base::Json;

// A host file (or the cursor file) that could not be read, decoded, parsed or
// written. The message names the file.
struct HostFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Managed blocks

// The dash in both begin markers is U+2014.
inline constexpr std::string_view MD_BEGIN = "<!-- tamberlow-memory:begin (managed \u2014 do not edit inside) -->";
inline constexpr std::string_view MD_END = "<!-- tamberlow-memory:end -->";
inline constexpr std::string_view TOML_BEGIN = "# >>> tamberlow-memory (managed \u2014 do not edit inside) >>>";
inline constexpr std::string_view TOML_END = "# <<< tamberlow-memory <<<";

// Markers are found as substrings anywhere in the text. An end marker closes
// the nearest begin marker before it; the first end marker that closes one
// ends the managed block. A begin marker that nothing closes, and an end
// marker with no begin marker before it, are user text. Files are read with
// CR and CRLF as "\n". Block content has its end trimmed, and any marker
// text inside it is altered ("tamberlow-memory" becomes "tamberlow memory")
// so it can never end or start a block early.

// Replaces the Markdown block in place (the text around it byte for byte),
// else appends one after one blank line. Creates no folder.
void write_md_block(const std::string& path, std::string_view content);
// Takes the Markdown block out and trims the joined text; a file holding only
// a lone begin marker loses just that marker. A missing or unreadable file,
// or one without a begin marker, is left alone.
void remove_md_block(const std::string& path);
// Takes any TOML block out and puts the new one at the start (prepend) or the
// end. Creates the folder. When the text without the block parses, the new
// text must parse and hold exactly its values and the block's; where it
// would not (the user defines a table of the block's keys with a header of
// its own), the block goes in its `table_form` (the same values written with
// table headers) in front of one of the file's table headers, or at its end.
// Refuses, with nothing written, when no place works.
void write_toml_block(const std::string& path, std::string_view content, bool prepend = false,
                      std::string_view table_form = {});
// `txt` without its TOML block, trimmed.
std::string strip_toml_block(std::string_view txt);
// Like remove_md_block, but white space at the start stays and the result
// ends with one "\n" (a file of only the block becomes "\n").
void remove_toml_block(const std::string& path);

// Read-modify-write of a JSON file: a missing file is {}; a file that cannot
// be read or is not valid JSON fails with nothing written. `mutate` changes
// the value in place (again, on the file as it is then, when another program
// changed it meanwhile); its failure reaches the caller before any write. Written
// with an indentation of 2, members in order, non-ASCII as lower-case \u
// escapes, and a final "\n". Creates the folder.
void _edit_json(const std::string& path, const std::function<void(Json&)>& mutate);

// ---------------------------------------------------------------------------
// Agent flags: one small text file per agent and key in the data root.

inline constexpr const char* AGENTS[] = {"claude", "codex"};

struct LegacyName {
  const char* key;
  const char* file;
};
// Agent "claude" keeps these keys in the switch files other programs read.
inline constexpr LegacyName kLegacy[] = {
    {"capture", "memory-extraction-mode"},
    {"inject", "memory-inject"},
    {"context", "memory-context-size"},
};

// The data root (TAMBERLOW_ROOT); nothing is created.
std::string _root_dir();
// The kLegacy name for "claude" and its keys, else "memory-<agent>-<key>".
std::string _flag_name(std::string_view agent, std::string_view key);
// The file's text trimmed and lower-cased, or `dflt` when that is empty or the
// file cannot be read. HostFileError when the bytes are not UTF-8.
std::string flag(std::string_view agent, std::string_view key, std::string_view dflt);
// Writes exactly `value` (in place), making the data root when missing.
void set_flag(std::string_view agent, std::string_view key, std::string_view value);
// flag(agent, "wired", "") == "1".
bool wired(std::string_view agent);

// ---------------------------------------------------------------------------
// Wiring agent hosts

inline constexpr std::string_view DEFAULT_NOTIFY_SUB = "codex-notify";

// Registers the memory with a host and returns the messages to print. For
// "codex": the managed block at the head of ~/.codex/config.toml (the notify
// hook unless the user has a notify setting of their own, and the tool
// server's command, args and start-up time-out); for every agent: the "wired"
// flag and a briefing refresh of AGENTS.md in the working directory.
// `self_cmd` is the product's command, possibly with blanks and quotes round it.
std::vector<std::string> wire(std::string_view agent, std::string_view self_cmd,
                              const std::vector<std::string>& mcp_args = {},
                              std::string_view notify_sub = DEFAULT_NOTIFY_SUB);
// "codex": the TOML block and the AGENTS.md block of the working directory go;
// flags stay. Other agents: nothing.
void unwire(std::string_view agent);
// Whether ~/.codex ("codex") or ~/.claude ("claude") is a directory;
// std::invalid_argument for any other name.
bool installed(std::string_view agent);

// The TOML body `wire` writes for the Codex CLI, given the text of the
// configuration without its block (exposed for tests and the README check):
// top-level dotted keys, for the head of the file; `as_table`, the notify
// line and then the server's own [mcp_servers.tamberlow-memory] table, for a
// configuration that defines [mcp_servers] with a header of its own.
std::string codex_block_body(std::string_view existing, std::string_view exe,
                             const std::vector<std::string>& mcp_args, std::string_view notify_sub,
                             bool as_table = false);

// ---------------------------------------------------------------------------
// Project briefing injection

inline constexpr double BRIEFING_TIMEOUT_SEC = 4.0;
inline constexpr std::string_view BRIEFING_HEADER =
    "## Project memory (Tamberlow)\n"
    "Curated, current knowledge of this project \u2014 decisions, conventions, warnings. "
    "Trust it before re-deriving; the tamberlow-memory tools can search deeper.\n\n";

// One request to the daemon: the first reply line as JSON, or nullopt when
// nothing is at the socket path (no connection is made), on any transport
// failure, or when the reply does not parse.
std::optional<Json> _server_call(const std::string& root, const Json& req, double timeout = BRIEFING_TIMEOUT_SEC);
// root/AGENTS.md for "codex"; nullopt for every other agent.
std::optional<std::string> _inject_paths(std::string_view agent, const std::string& root);
// Writes the daemon's briefing into the agent's block (true), or removes the
// block while the "inject" flag is "off" (true). False when the agent has no
// file or the daemon gave no briefing; the file is then left alone.
bool refresh_inject(std::string_view agent, const std::string& root);

// ---------------------------------------------------------------------------
// Codex session-log ingest

inline constexpr std::size_t CODEX_RECENT_FILES = 40;
inline constexpr std::size_t CODEX_MIN_TEXT = 200;   // code points, trimmed
inline constexpr std::size_t CODEX_GOAL_CHARS = 300;
inline constexpr std::size_t CODEX_ARGS_CHARS = 400;
inline constexpr double CODEX_SEND_TIMEOUT_SEC = 0.8;

// Data root / "codex-capture-cursors.json".
std::string _codex_cursors_path();
// Sends the new text of this project's most recent Codex session logs to the
// daemon for extraction, without waiting for it; returns the number of files
// sent. Cursors stop at the end of the last complete line.
int codex_delta_ingest(const std::string& root);
// codex_delta_ingest for "codex" (0 for other agents), then refresh_inject.
int sync(std::string_view agent, const std::string& root);

}  // namespace tamberlow::host_wiring
