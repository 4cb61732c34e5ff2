// The op handlers of the router table, one file per op group.
//
// A handler reads its request's keys (request_keys.h), makes its calls, and
// shapes the reply. It calls the engine's facade (MemoryEngine), or reads a
// store through its read-only view (the entries log, the event ledger's
// views, git). Every write goes through the facade, whose components hold
// the locks and caches a write must keep right; the one other writer an op
// calls is the daemon's own transcript follow (ledger_follow.h), which the
// capture of a turn shares with the follow loop. A handler keeps no state
// of its own between requests.
#pragma once

#include "engine/hooks/recall_daemon/daemon/request_keys.h"
#include "engine/hooks/recall_daemon/daemon/router.h"

#include <chrono>
#include <functional>
#include <string_view>

namespace tamberlow::recall_daemon {

// The frame's own ops (frame_ops.cc).

// Seconds between the "shutdown" reply and the server's shutdown function,
// so the connection handler can still write the reply.
inline constexpr double SHUTDOWN_DELAY_SEC = 0.3;

// "ping": {"ok": true} completed by _status.
Json op_ping(MemoryEngine& engine, const OpRequest& r);
// "shutdown": {"ok": true, "shutdown": true}; runs kGracefulExit on a timer
// thread when the server has set it.
Json op_shutdown(MemoryEngine& engine, const OpRequest& r);

// The retrieval ops (ops_retrieval.cc).

// "retrieve": {"block": the context block for "query"}, or the refusal
// {"error": "models-offline", "unavailable": true, "block": "", "hint": why
// no embed model serves and what to do} while no embedder can be had
// (which may start the embedding server). The prompt hook's request (it
// names its "context" size; the recall tool's never does) ranks with the
// vectors made within a second, and its rerank ends by
// retrieve_rerank_wait() after the request began: a reranker that has not
// answered by then leaves the block as it is without one. The recall
// tool's is a tool's request (tool_reply).
Json op_retrieve(MemoryEngine& engine, const OpRequest& r);
// The prompt hook waits 2.0 s for the whole exchange, and a block made
// after it has given up reaches no one: what is left is for the hook's own
// start and the block's making and sending.
inline constexpr std::chrono::milliseconds RETRIEVE_RERANK_WAIT{1500};
// RETRIEVE_RERANK_WAIT, or as much longer as RERANK_WAIT_VAR asks, up to a
// minute (base::stretched_seconds), for tests whose subject is not this
// wait: on a loaded machine a sanitized reranker may take longer.
inline constexpr const char* RERANK_WAIT_VAR = "TAMBERLOW_TEST_RERANK_WAIT_SEC";
std::chrono::milliseconds retrieve_rerank_wait();

// A tool's request ("search", the recall tool's "retrieve", "deep_recall",
// "ask") waits for the vectors of the memories it ranks while they are
// being made, its own making and other requests', up to
// tool_vector_wait() after it began, and for a rerank up to
// tool_rerank_wait(): its client, the tool server, waits 60 s for the
// reply (600 s for "ask"), where the prompt hook waits 2 s.
inline constexpr double TOOL_VECTOR_WAIT_SEC = 40.0;
inline constexpr double TOOL_RERANK_WAIT_SEC = 50.0;
// TOOL_VECTOR_WAIT_SEC, or as long as VECTOR_WAIT_VAR asks when longer.
double tool_vector_wait();
// TOOL_RERANK_WAIT_SEC, or as long as RERANK_WAIT_VAR asks when longer.
std::chrono::milliseconds tool_rerank_wait();
// The key of a tool's reply without a block that says it was ranked while
// some memories had no vector yet: how many, of how many, and what to do.
// A block says it in its last line.
inline constexpr std::string_view PARTIAL_RANKING_KEY = "partial_ranking";

// The reply `run` (the engine's part of a tool's request) makes, run
// within the request's wait for vectors, which began at `began`. When a
// ranking went without vectors sought for some memories (still being
// made, or not made by the embed server), the reply says so: in a last
// line of its "block" when it has one (beyond the block's budget), else
// under PARTIAL_RANKING_KEY.
Json tool_reply(std::chrono::steady_clock::time_point began, const std::function<Json()>& run);

// "ask": the engine's AskResult for "question" unchanged (a tool's reply,
// tool_reply); "budget" (2500 when absent) is read as a whole number, and
// the cancel event is the connection's own.
Json op_ask(MemoryEngine& engine, const OpRequest& r);

// The budget of "deep_recall", whatever the request says.
inline constexpr long long DEEP_RECALL_OP_BUDGET = 2500;
// "deep_recall": {"block": the deep context of "query"} (always widened,
// "" when nothing is found), a tool's reply (tool_reply).
Json op_deep_recall(MemoryEngine& engine, const OpRequest& r);

// The capture ops (ops_capture.cc).

// "extract" on arrival: the turn's tool calls go to the event ledger at
// once, whatever waits for the extractor.
void op_extract_arrival(MemoryEngine& engine, const OpRequest& r);
// "extract" after its arrival part: {"ok": true, "stats": IngestStats} once
// the turn is extracted, the calls of each of its windows to the extractor
// ending within extract_window_sec(). A turn some of whose windows the
// extractor did not answer is refused: {"ok": false, "error": "extraction-failed",
// "hint": why and that the turn stays backfillable, "stats"} (or
// "extractor-too-small" for an extractor whose context cannot hold the
// prompt); one that no extractor is configured to read answers {"ok":
// true, "extracted": false, "note": that none is and what to set, "stats"}.
Json op_extract(MemoryEngine& engine, const OpRequest& r);
// "ingest_events": {"ok": true, "events": events appended to the ledger};
// calls it could not record (a ledger that cannot be read or written) fail
// the request, naming the ledger and why.
Json op_ingest_events(MemoryEngine& engine, const OpRequest& r);
// "upsert": {"ok": whether the entry record was appended}; an entry without
// an id (a non-empty text) is refused with {"ok": false, "error": "id is
// required: ..."}, one whose salience or provenance no reader could use
// with an error naming the field (entry_vault::malformed_entry).
Json op_upsert(MemoryEngine& engine, const OpRequest& r);

// The read-tool ops (ops_read.cc).

// The reply line of `reply`, whose first member is "entries": [], with
// `entries` (a JSON list as text) written in its place.
std::string reply_line_with_entries(const Json& reply, std::string_view entries);

// "list": {"entries": the current entries the reader sees, newest first}.
// A "limit" cuts nothing here but must be a whole number (request_whole).
Json op_list(MemoryEngine& engine, const OpRequest& r);
// The same reply as its reply line, written from the listing's text.
std::string op_list_line(MemoryEngine& engine, const OpRequest& r);
// "search": {"entries": ranked copies with "score"} (a tool's reply,
// tool_reply), or the refusal {"error": "models-offline", "unavailable":
// true, "entries": [], "hint": ...} as for "retrieve" while no embedder can
// be had (which may start the embedding server).
Json op_search(MemoryEngine& engine, const OpRequest& r);
// "briefing": the engine's BriefingReply, built with the default budget.
Json op_briefing(MemoryEngine& engine, const OpRequest& r);
// "get": the engine's GetEntryReply for "id", or {"error": "unknown id"}.
Json op_get(MemoryEngine& engine, const OpRequest& r);
// "revise": the engine's ReviseReply for "id" and "text" ("" when absent)
// with "detail", "command" and "why" (null when absent), or its refusal.
Json op_revise(MemoryEngine& engine, const OpRequest& r);
// "recap": the engine's RecapReply for "since" ("7d" when absent).
Json op_recap(MemoryEngine& engine, const OpRequest& r);
// "timeline": the engine's TimelineReply; "query", "file", "since" passed
// as they are (null when absent), "limit" (40 when absent) read as a whole
// number.
Json op_timeline(MemoryEngine& engine, const OpRequest& r);
// "file_brief": the engine's FileBriefReply for "file" ("" when absent), or
// {"error": "empty path"}.
Json op_file_brief(MemoryEngine& engine, const OpRequest& r);
// "history": the engine's SubjectHistoryReply for "subject" ("" when
// absent), or {"error": "empty subject"}.
Json op_history(MemoryEngine& engine, const OpRequest& r);
// "related": the engine's RelatedReply for "query"; "limit" (20 when absent)
// is read as a whole number.
Json op_related(MemoryEngine& engine, const OpRequest& r);

// The write ops (ops_write.cc).

// "remember": the batch reply for a given "facts", else {"ok": true,
// "stats": IngestStats without "_new_ids", "id" when an entry was added}; a
// fact kept out as a near-duplicate adds "duplicate_of" (the id of the
// memory it matched) and a "note" saying so in words. A text that is
// missing or blank is refused ("text is required ..."). A request waits on
// model servers for one embedding call's deadline in all: past it, its
// facts are stored and compared later, as when no embedder serves.
Json op_remember(MemoryEngine& engine, const OpRequest& r);
// The batch form of "remember": engine.remember for each fact of `facts` (a
// list; absent or empty gives none; any other given value fails), read by
// parse_fact as a batch item: {"ok": true, "ids": one id or null per fact,
// "added", "skipped"}, then "duplicate_of" (per fact the id of the memory it
// nearly duplicates, or null) when a fact was one, and a "note" saying in
// words which facts were not stored and why. A fact that is not a map or
// has no text is skipped, and so is one whose "why" is no text (the note
// names it and its why); a fact's own empty scope falls back to `scope`.
// Every fact is read before any is stored: one that cannot be read refuses
// the whole batch ("fact <n>: ..."), as does a batch where no fact could be
// stored (each fact's cause named, or "text is required" when none has a
// text). A fact that fails in the engine ends the batch with its error; the
// facts before it stay stored.
Json remember_batch(MemoryEngine& engine, const std::string& ws, const std::string& root, const Json& facts,
                    const std::string& scope = "channel");
// "feedback": the engine's FeedbackReply unchanged.
Json op_feedback(MemoryEngine& engine, const OpRequest& r);
// "pin": the engine's reply ({"ok": whether the record was written}, or
// {"ok": false, "error": "not current"} for a retired entry, "unknown id"
// for an id no memory directory holds); "value" is read with flag_key.
// "forget": {"ok": true} once the record is written, else {"ok": false,
// "error": "unknown id"}.
// Both, and "erase", answer {"ok": false, "error": "id is required"} to a
// request without an id, writing nothing.
Json op_pin(MemoryEngine& engine, const OpRequest& r);
Json op_forget(MemoryEngine& engine, const OpRequest& r);
// "erase": {"ok": true} once the entry "id" (exact) is erased for good;
// else {"ok": false, "error": "unknown id"}, or the words that the entry
// stays when its log could not be written anew, or when a write failed
// before that (a read-only file system, a full disk: "not erased, the
// entry stays: <cause and step>").
Json op_erase(MemoryEngine& engine, const OpRequest& r);

// The event-ledger ops (ops_events.cc, ops_file_at.cc).

// "events": one view of the channel directory's event ledger, chosen by the
// request's keys: {"block"} for the first evidence, story, net result,
// resonance and connected views; {"events", "block"} for a step window (or
// the error reply for steps that do not read as one); {"flips", "coverage",
// "block"} for the outcome transitions; {"events", "coverage", "block"} for
// the relevant events and the filtered listing. The view switches and the
// listing's "ok" are read with flag_key, its "kind" (one or a list) among
// event_journal::EVENT_KINDS and its "since" by check_time_key, all before
// a view is chosen.
Json op_events(MemoryEngine& engine, const OpRequest& r);
// "file_at": a file's text as of a recorded step ({"file", "step", "content",
// "found", "source", "note"}), as of a commit given, an entry's or the one
// current at "at" ({"file", "commit", "content", "found", "note"}), or
// replayed from the edits recorded up to "at" when no commit can be had
// ({"file", "content", "found", "source", "note"}); else the refusal
// {"error", "commit", "file"}.
Json op_file_at(MemoryEngine& engine, const OpRequest& r);

// The maintenance ops (ops_maint.cc).

// "rebuild": {"ok": true, "n": records of the channel directory's log}; reads only.
Json op_rebuild(MemoryEngine& engine, const OpRequest& r);
// "all": {"entries", "channels"} completed by _status.
Json op_all(MemoryEngine& engine, const OpRequest& r);
// The same reply as its reply line, written from the listing's text.
std::string op_all_line(MemoryEngine& engine, const OpRequest& r);
// "stats": {"stats": MemoryStats of the root over "days" (30) days}.
Json op_stats(MemoryEngine& engine, const OpRequest& r);

// The consolidation ops (ops_consolidation.cc).

// "consolidate": {"ok": true, "stats": ConsolidationStats} of a forced pass
// over the channel memory directory of "root" and "ws".
Json op_consolidate(MemoryEngine& engine, const OpRequest& r);
// The refusal of "edit_core" without "text".
inline constexpr std::string_view EDIT_CORE_NO_TEXT =
    "text is required: the whole new core block (an empty text clears it)";
// "edit_core": {"ok": whether the block was written}; a "text" that is not
// text is refused with the engine's error, a missing one with
// EDIT_CORE_NO_TEXT, and nothing is written then. A block not written
// answers "ok": false beside an "error" that says why and the step: a
// rule of the memory folder in its words, a lock refused in the lock's,
// a failed write with the step its cause calls for (with_write_step).
Json op_edit_core(MemoryEngine& engine, const OpRequest& r);

// The session-history ops (ops_sessions.cc).

// "sessions": {"sessions": session id -> its latest sessions-ledger record
// with covered_bytes and total_bytes brought up to date, "job":
// BackfillStatus}. Empties the ledger when the project has no memory left.
Json op_sessions(MemoryEngine& engine, const OpRequest& r);
// "backfill": {"ok": true, "job": BackfillStatus} once a job for the
// transcript at "path" (below a host's transcript folder, ".jsonl") is
// queued; refused with "invalid transcript path" or "capture-unavailable".
// "force" is read with flag_key, first.
Json op_backfill(MemoryEngine& engine, const OpRequest& r);
// "backfill_pause": {"ok": true, "job": BackfillStatus} after stopping the
// session's running job and dropping its waiting ones.
Json op_backfill_pause(MemoryEngine& engine, const OpRequest& r);

}  // namespace tamberlow::recall_daemon
