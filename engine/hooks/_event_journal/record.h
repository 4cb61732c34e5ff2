// The event ledger's record: one tool call of a coding agent, one JSON line
// of a memory directory's ledger.jsonl, and how host tool names map to kinds.
#pragma once

#include "engine/base/regex.h"
#include "engine/base/value.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tamberlow::event_journal {

// One ledger line: "ev", "at", "tool", "ok", "tid", then by kind "path",
// "cmd", "old", "new", "symbol", "scaffold" (and "step" once compacted), in
// that order. Written as an ordered JSON object; the parsed ledger reads it
// back packed (LedgerRecord), with whatever keys the stored line holds.
using LedgerEvent = base::Json;

inline constexpr std::string_view LEDGER_FILE = "ledger.jsonl";

// Cuts, in code points, made after normalisation.
inline constexpr std::size_t AT_CHARS = 19;
inline constexpr std::size_t PATH_CHARS = 300;
inline constexpr std::size_t CMD_CHARS = 200;
inline constexpr std::size_t INSPECT_CHARS = 120;
inline constexpr std::size_t EDIT_TEXT_CHARS = 400;
// Code points of an event's "cmd" kept for an event of `kind`: a search's
// query and a sub-agent's description keep INSPECT_CHARS.
inline std::size_t cmd_chars(std::string_view kind) {
  return kind == "inspect" || kind == "subagent" ? INSPECT_CHARS : CMD_CHARS;
}

// The ledger of a memory directory; every reader and writer takes it from here.
std::string ledger_path(std::string_view mem_dir);

// The line written for an event: ", " and ": " separators, non-ASCII kept as
// it is, ended by "\n".
std::string ledger_line(const LedgerEvent& ev);

extern const std::map<std::string, std::string, std::less<>> kEditTools;
extern const std::set<std::string, std::less<>> kInspectTools;

// Searched anywhere in a shell command: a test run.
extern const base::Regex kTestishRe;
// Throwaway debugging / reproduction files and contents.
extern const base::Regex kScaffoldPathRe;
extern const base::Regex kScaffoldContentRe;

// Every kind _classify gives, in the order the tools list them.
inline constexpr std::array<std::string_view, 9> EVENT_KINDS{"file_edit", "file_create", "file_view",
                                                             "command",   "test_run",    "inspect",
                                                             "mcp_call",  "subagent",    "tool"};

struct Classified {
  std::string kind;
  // The path the input names, as text; empty when the kind carries none.
  std::string path;
  // The command, query, pattern or description; nullopt when none.
  std::optional<std::string> cmd;
};

// Kind of a tool call from the host's tool name and input object (an empty
// object when the call's input is not one). Paths and texts come back raw:
// the caller normalises them.
Classified _classify(std::string_view name, const base::Json& inp);

// True for an edit or creation that looks like throwaway debugging work.
// Reads the stored (normalised and cut) "ev", "path", "new" and "old".
bool _is_scaffold(const LedgerEvent& rec);

}  // namespace tamberlow::event_journal
