// Session history: what the backfill and the live capture learn about a
// session transcript.
//
// The sessions ledger of a memory directory ("sessions.jsonl") is a log that
// only grows: one JSON object per line, each naming its `session`. The live
// capture of the daemon's "extract" request and the backfill worker append
// to it from several threads (and a second daemon may share the folder), so
// every append is one whole line under an exclusive file lock. Readers take
// the record appended last for each session.
//
// Beside the ledger stand the transcript reader the backfill walks with
// (Claude Code and Codex CLI session logs), the model id a transcript names,
// and the two throughput figures the backfill keeps in the data root.
//
// Every function may be called from any thread at once.
#pragma once

#include "engine/base/time.h"
#include "engine/base/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::history_sweep {

using base::Json;

// --- Sessions ledger -------------------------------------------------------

inline constexpr std::string_view SESSIONS_LEDGER_FILE = "sessions.jsonl";

// "<dir>/sessions.jsonl". A file of zero length there reads as an empty ledger.
std::string _sessions_ledger_path(const std::string& dir);

// Appends `record` as one whole line (creating the directory and the file
// when missing). Throws std::system_error when it cannot be written.
void _ledger_append(const std::string& dir, const Json& record);

// A fresh ordered map session id -> the record appended last for it, in the
// order in which the sessions first appear. {} for a missing or empty file;
// torn lines, lines that are not objects and records without a text
// `session` are skipped. Throws std::system_error when the file exists but
// cannot be read. The caller owns the result and may change it.
Json _read_sessions_ledger(const std::string& dir);

// The record appended last for one session (a fresh copy), or an empty
// object when it has none. Same rules and errors as _read_sessions_ledger,
// but without copying every other session: the live capture asks this once
// per turn.
Json _latest_session_record(const std::string& dir, const std::string& session_id);

// A byte count of a ledger record: absent, null, false, 0 and "" read as 0;
// any other value must be a whole number (a fraction is cut toward zero, a
// text must spell one), else std::invalid_argument.
std::int64_t record_bytes(const Json& record, std::string_view key);

// The session id of a transcript path: its file name without the last
// extension (the text before the last "."; the whole name without one).
std::string session_id_of(std::string_view path);

// --- Transcripts ----------------------------------------------------------

// Characters of a tool call's input kept in its message.
inline constexpr std::size_t TOOL_INPUT_CHARS = 400;

// One message of a session transcript.
struct SessionMessage {
  std::string role;  // "user", "assistant" or "tool"
  std::string text;  // tool calls: "<name>: " + the first 400 characters of the input
  std::string ts;    // the line's "timestamp", "" when it has none
  std::int64_t pos = 0;  // byte offset just past the message's line
};

// A transcript line longer than this is skipped unread (nothing the hosts
// write comes near it), so the walk holds at most about this much of a file.
inline constexpr std::size_t SESSION_LINE_MAX_BYTES = 64u << 20;

// The messages of a Claude Code or Codex CLI transcript after a byte offset,
// read lazily in file order: user and assistant text, tool calls as "tool";
// tool results, reasoning and host bookkeeping are skipped. An offset inside
// a line starts at the next line. A last line without its line feed is read
// when it already holds a whole JSON object. Anything that is not a regular
// file yields nothing (a pipe is never opened for reading); a file that
// cannot be opened throws std::system_error.
class SessionMessages {
 public:
  SessionMessages(const std::string& path, std::int64_t offset);
  ~SessionMessages();
  SessionMessages(const SessionMessages&) = delete;
  SessionMessages& operator=(const SessionMessages&) = delete;

  // The next message, or nullopt at the end. Throws std::system_error on a
  // read error.
  std::optional<SessionMessage> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the lazy walk (the spelling the backfill names it by).
inline SessionMessages _iter_session_messages(const std::string& path, std::int64_t offset) {
  return SessionMessages(path, offset);
}

// The messages one transcript line holds (Claude Code or Codex CLI), for
// callers that already have the line; `pos` is left 0.
void messages_of_line(std::string_view line, std::vector<SessionMessage>& out);

// Where the transcript's complete lines end: its size when it ends with a
// line feed (or is empty), else the offset just past its last line feed (0
// when it has none). A host may be halfway through writing the last line.
// Throws std::system_error when the file cannot be read.
std::int64_t complete_lines_end(const std::string& path);

// A Codex CLI session log: its first line's "type" is "session_meta", or its
// real path lies below "~/.codex/sessions/". False when unreadable.
bool _is_codex_transcript(const std::string& path);

// The model that wrote the latest assistant turn of a host transcript (JSON
// Lines text, possibly cut mid-line): the last "model" member with a text
// value, found without parsing whole lines because a captured turn may
// start or end inside one. Placeholders the hosts write for turns no model
// produced ("<synthetic>") are skipped. Empty when none is named.
std::string _model_from_text(std::string_view text);

// _model_from_text's rule over a whole file, read from its end backwards
// (the latest turn is near the end). "" when unreadable.
std::string _model_from_file(const std::string& path);

// An ISO-8601 time of a transcript ("Z", offsets, fractions); a time without
// offset is UTC. nullopt for "" and anything that does not parse.
std::optional<base::DateTime> _parse_iso_dt(std::string_view text);

// --- Throughput figures ------------------------------------------------------

// Kept in one small JSON file in the data root.
inline constexpr std::string_view BACKFILL_STATS_FILE = "backfill-stats.json";

// Transcript bytes per second of the last backfill job that measured one,
// and text bytes per transcript byte of the last long backfill run. The
// loads give 0.0 when nothing usable is stored and never throw; the saves
// swallow every error (a statistic must not make a finished job retry).
// `data_root` empty means the daemon's data root.
double _load_backfill_rate(const std::string& data_root = "");
void _save_backfill_rate(double rate, const std::string& data_root = "");
double _load_text_ratio(const std::string& data_root = "");
void _save_text_ratio(double ratio, const std::string& data_root = "");

}  // namespace tamberlow::history_sweep
