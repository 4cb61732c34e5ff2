// Turning an agent host's transcript (JSON lines) into ledger events: one
// event per tool call, completed with its outcome when the call's result is
// seen.
#pragma once

#include "engine/base/json_scan.h"
#include "engine/base/regex.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamberlow::event_journal {

// Most bytes of a project file read to name the definition above an edit.
inline constexpr std::size_t SYMBOL_READ_CAP = 1048576;
// An anchor line of an edit has at least this many characters once trimmed.
inline constexpr std::size_t SYMBOL_ANCHOR_MIN_CHARS = 8;

// Definition-looking lines: def/class, function, const/class followed by
// "=", "(" or "{". Multiline.
extern const base::Regex kSymbolRe;

// Decoded text of a project file, or nullopt for a path that is not a
// regular file; shared by the symbol lookups of one parse.
using FileCache = std::unordered_map<std::string, std::optional<std::string>>;

// The name on the last definition-looking line above the first occurrence of
// the edit's first substantial line in the file, or nullopt.
std::optional<std::string> _enclosing_symbol(const std::optional<std::string>& path, std::string_view old_string,
                                             FileCache* cache = nullptr, std::size_t cap = SYMBOL_READ_CAP);

// Calls fn for every line of transcript text; lines end at "\n", "\r" or
// "\r\n" only (U+2028 and the like stay inside a line).
void for_each_transcript_line(std::string_view text, const std::function<void(std::string_view)>& fn);

// Parses one or more texts of one transcript. A tool call whose result has
// not been seen stays pending across texts: when a later text brings the
// result, the completed event is returned again with that text's events, at
// the place of the result.
//
// Records of the "assistant" and "user" types carry the agent's calls and
// their results. A sub-agent's calls and results come inside "progress"
// records ({"type": "progress", "data": {"type": "agent_progress",
// "message": <one assistant or user record of the sub-agent>}}) and are
// read the same way, with the ids the sub-agent's own transcript holds.
class TranscriptParser {
 public:
  // `root`: the project root of the memory directory, or nullopt.
  // `backfill`: past transcripts; no project file is read, no "symbol".
  TranscriptParser(std::optional<std::string> root, bool backfill);

  // The events of `text` (and earlier calls completed by it) in the order
  // their tool_use blocks (or completing results) stand. `offset` is where
  // the text starts in its file, for first_pending_line.
  std::vector<LedgerEvent> parse(std::string_view text, std::int64_t offset = 0);

  // Where the earliest line lies (its text's offset plus its place in the
  // text) that holds a call still waiting for its result; nullopt when no
  // call waits.
  std::optional<std::int64_t> first_pending_line() const;

 private:
  struct Pending {
    LedgerEvent ev;
    std::int64_t line_at = 0;
  };
  // One record of the host's: an assistant or user message. `outer` is the
  // progress record around a sub-agent's message, or null.
  void take_message(const base::JsonSpan& rec, const base::JsonSpan* outer, std::vector<LedgerEvent>& out);
  void take_assistant_line(const std::string& at, const base::JsonSpan& content, std::vector<LedgerEvent>& out);
  void take_user_line(const base::JsonSpan& content, std::vector<LedgerEvent>& out);
  LedgerEvent make_event(const base::Json& block, const std::string& at);

  std::optional<std::string> root_;
  bool backfill_;
  NormRoots roots_;
  // Symbol lookups of one text read each project file once, and resolve
  // each path the edits name once (a few system calls per folder on it).
  FileCache fcache_;
  std::unordered_map<std::string, std::optional<std::string>> below_root_;
  // Where the line being read starts in its file.
  std::int64_t line_at_ = 0;
  // Calls of this text: tid -> index into the output, and their lines.
  std::unordered_map<std::string, std::size_t> pending_here_;
  std::unordered_map<std::string, std::int64_t> pending_line_here_;
  // Calls of earlier texts still waiting for their result.
  std::unordered_map<std::string, Pending> pending_before_;
};

// One text on its own: the events of every tool call in it, "ok" from the
// results that follow the call in the same text.
std::vector<LedgerEvent> parse_events(std::string_view raw_text, bool backfill = false,
                                      const std::optional<std::string>& root = std::nullopt);

}  // namespace tamberlow::event_journal
