// The memory read tools: the texts and records agents read about the stored
// memory (a cold-start briefing, one entry with its history, a recap of a
// time window, the versions of one subject, a timeline, a brief of one file,
// the relation-graph neighbourhood of a query), rendered by plain functions,
// and the one write among them, revise.
//
// Every tool takes the engine first, then the workspace id and the project
// root, and reaches the engine only through the members of `Engine` below.
// The library keeps no state and takes no lock but revise's (the memory
// directory's write lock, so two revisions of one entry cannot both
// succeed, and no other write to the entry comes between). The engine's cached entries
// are shared by every request thread: a tool never changes one, and a tool
// that returns whole entries hands out `public_entry` copies, so no runtime
// key (a key beginning with "_") leaves the daemon.
//
//   briefing.cc         briefing
//   entry_record.cc     get_entry
//   revise.cc           revise, with_rationale
//   recap.cc            recap
//   subject_history.cc  subject_history
//   timeline.cc         timeline, _fmt_event
//   file_brief.cc       file_brief
//   related.cc          related
//   public_entry.cc     public_entry, echoed
//
// Errors of the engine members and of the entry store are not caught unless
// a tool says so; a tool that refuses its input answers {"error": message}.
#pragma once

#include "engine/base/value.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamberlow::recall_ops {

using base::Json;

// An entry as the engine's caches hold it, shared by every thread.
using Entry = std::shared_ptr<const Json>;

// One vector per text, or nullopt when the embedding server could not be
// reached or answered something unusable.
using Embedding = std::vector<float>;
using Embedder = std::function<std::optional<std::vector<Embedding>>(const std::vector<std::string>& texts)>;

// What `_load_all` gives: the current entries of every memory directory a
// reader sees, in load order, each tagged with `_scope` and `_dir`, and the
// core text of those directories. `owner` keeps the entries alive and lets
// the engine recognise a list it handed out (its own members may then use
// what it worked out when loading).
struct LoadedEntries {
  std::span<const Entry> entries;
  std::string core;
  std::shared_ptr<const void> owner;
};

// Entry ids one (near) and two (far, near excluded) relation-graph hops from
// a query's words.
struct RelatedIds {
  std::unordered_set<std::string> near;
  std::unordered_set<std::string> far;
};

// Entry vectors as the engine worked them out: the tools only hand them back
// to `_bulk_sims`.
class EntryVectors {
 public:
  virtual ~EntryVectors() = default;
};

// The engine members the tools call, and nothing else of the engine. The
// daemon's engine implements it over its components; tests implement it
// over plain folders.
class Engine {
 public:
  virtual ~Engine() = default;

  // The reader reference that selects the memory directories a reader sees.
  virtual std::string _reader_ref(const std::string& root, const Json& ws, const Json& agent) = 0;
  // The current entries visible to `reader_ref`, and their core text.
  virtual LoadedEntries _load_all(const std::string& root, const std::string& reader_ref) = 0;
  // The full id an id or a unique id prefix names; nullopt when none.
  virtual std::optional<std::string> _resolve_id(const std::string& root, const Json& ws, const Json& entry_id) = 0;
  // The memory directory whose log holds exactly this id; nullopt when none.
  virtual std::optional<std::string> _find_dir(const std::string& root, const Json& ws, const std::string& entry_id) = 0;
  // One use per shown id (found among `entries`) and one co-use record per
  // directory that supplied two or more; input/output errors are ignored.
  virtual void _record_uses(const LoadedEntries& entries, const std::vector<Json>& injected_ids) = 0;
  // One record of the shown ids in the project's injected-memory ring.
  virtual void _record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids) = 0;
  // The relation-graph neighbours of the query's words.
  virtual RelatedIds _graph_related_ids(const std::string& root, const std::string& reader_ref,
                                        const std::string& query) = 0;
  // The embedder of the embed role (which may start its server); empty
  // while none is usable.
  virtual Embedder _ensure_embedder() = 0;
  // The vectors of `entries`: cached ones, the missing ones embedded. A list
  // `_load_all` gave is recognised by its owner and served from what the
  // engine worked out when loading; any other list (a filtered one, without
  // an owner) is looked up entry by entry.
  virtual std::shared_ptr<const EntryVectors> _entry_vectors(const Embedder& embedder,
                                                             const LoadedEntries& entries) = 0;
  // Entry id -> cosine (clamped below at 0.0) of `qv` and the entry's vector,
  // for the entries that have one. A list `_load_all` gave uses the
  // engine's cached similarity matrices; a filtered list leaves them alone.
  virtual std::unordered_map<std::string, double> _bulk_sims(std::span<const float> qv, const LoadedEntries& entries,
                                                             const EntryVectors& vecs) = 0;
  // Forgets the similarity matrix of one memory directory (after a write);
  // a directory without one is no error.
  virtual void _matcache_drop(const std::string& mem_dir) = 0;
  // How often the entry `id` was used together with each other entry, by the
  // co-use file of memory directory `dir` as entry_vault::load_assoc reads
  // it: one count per partner, partners in the order of their first pair
  // with `id`. A missing file gives none; another read error is a
  // std::system_error.
  virtual std::vector<std::pair<std::string, long long>> _co_use_counts(const std::string& dir,
                                                                        const std::string& id) = 0;
};

// --- Public entries -----------------------------------------------------------------------

// A new map with every key of `e` that does not begin with "_", in order;
// nested values are copied with it. `e` is left as it was.
Json public_entry(const Json& e);

// A value as the tools read a text argument or field: "" when it is not
// given (absent, null, false, 0, "", [] or {}), a text as it is, anything
// else in its printed form (value_text).
using base::text_or_empty;
// text_or_empty of a record's field; "" when the record lacks it.
using base::field_text;

// --- Echoes of the caller's text ------------------------------------------------------------

// Code points of a caller's text (a query, a path, a subject) that a
// heading or a line of a block shows at most: a path is far shorter, and a
// reply is no place to carry a pasted log back to its sender.
inline constexpr std::size_t ECHO_CHARS = 300;

// `text` as a heading echoes it: on one line (each line break as the
// line-break mark, so none stands in the block like a line of its own),
// and past ECHO_CHARS its head followed by " … [cut: 300 of <length>
// characters]".
std::string echoed(std::string_view text);
// A value in quoted form (base::repr), echoed the same way: of a text the
// head is quoted and the mark follows the closing quote.
std::string echoed_repr(const Json& value);

// --- Briefing -----------------------------------------------------------------------------

// Warnings and recent facts a briefing lists at most, and how far back a
// recent fact reaches.
inline constexpr std::size_t BRIEFING_WARNINGS = 10;
inline constexpr std::size_t BRIEFING_RECENT = 12;
inline constexpr double BRIEFING_RECENT_DAYS = 14;

struct BriefingOptions {
  Json agent = nullptr;
  // Characters of the block; absent or 0: twice the store's default budget.
  std::optional<long long> budget;
};

// BriefingReply {"block", "n"}: the core text, then the pinned rules, the
// active warnings and the important recent facts, as many lines as the
// budget holds (a section stops at its first line that does not fit). `n`
// is the number of entry lines. The shown entries are logged as used and
// injected. A salience that is present but no number fails the call.
Json briefing(Engine& engine, const Json& ws, const std::string& root, const BriefingOptions& opts = {});

// --- Entry record -------------------------------------------------------------------------

// Earlier versions and co-used entries an entry record lists at most.
inline constexpr std::size_t HISTORY_MAX = 8;
inline constexpr std::size_t CO_USED_MAX = 3;

// GetEntryReply {"entry", ["malformed",] "supersedes_history",
// "superseded_by", "related"}, "malformed" holding the stored values no
// reader can use (entry_vault::MALFORMED_KEY) when the entry has any,
// for the entry an id or a unique prefix names (retired and superseded
// versions too), or {"error": "unknown id"}. The log is read through the
// store's memo (entry_vault::load_entries_frozen), which parses only what
// was appended since its last read.
// An input/output error on the co-use file leaves "related" empty.
Json get_entry(Engine& engine, const Json& ws, const std::string& root, const Json& entry_id);

// --- Related entries ----------------------------------------------------------------------

inline constexpr long long RELATED_LIMIT = 20;

struct RelatedOptions {
  long long limit = RELATED_LIMIT;
  Json agent = nullptr;
};

// RelatedReply {"entries", "n"}: the current entries one or two relation hops
// from the entities the query names, most salient first, each a public copy
// with "hop" (1 or 2); at most `limit` (a limit of 0 or less lists none).
// Nothing is loaded when the query reaches no graph fact.
Json related(Engine& engine, const Json& ws, const std::string& root, const std::string& query,
             const RelatedOptions& opts = {});

// --- Revise -------------------------------------------------------------------------------

// A revised entry keeps at least this salience; detail and command are cut
// to these many code points.
inline constexpr double REVISE_MIN_SALIENCE = 0.6;
inline constexpr std::size_t REVISE_DETAIL_CHARS = 240;
inline constexpr std::size_t REVISE_COMMAND_CHARS = 200;
// The invalidation reason of a revised entry: this, then the new id.
inline constexpr std::string_view REVISE_REASON_PREFIX = "revise:";
// Joins a text and its reason (U+2014 between two blanks).
inline constexpr std::string_view RATIONALE_JOINER = " \u2014 because ";

// The four refusals of revise, in the order they are tested.
inline constexpr std::string_view REVISE_UNKNOWN_ID = "unknown id";
inline constexpr std::string_view REVISE_NO_DIR = "unknown id (not current)";
inline constexpr std::string_view REVISE_NOT_CURRENT = "not current \u2014 revise the latest version (see get)";
inline constexpr std::string_view REVISE_EMPTY_TEXT = "empty text";

// A null value is an absent argument.
struct ReviseOptions {
  // Replaces the old detail / command when given ("" drops it); absent keeps
  // the old one.
  Json detail = nullptr;
  Json command = nullptr;
  // Appended to the text when given (not null, false, 0 or "").
  Json why = nullptr;
};

// `text` (already trimmed) with the reason folded in when `why` is given:
// the text without its trailing full stops and blanks, RATIONALE_JOINER,
// then the reason in its text form, trimmed, without trailing full stops.
std::string with_rationale(const std::string& text, const Json& why);

// ReviseReply {"ok": true, "id": new id, "superseded": old id}: a new entry
// that keeps the old one's standing (type, tags, a salience of at least 0.6,
// pin, "avoid", subject, and unless new ones are given its detail and
// command), anchored to the files its texts name, supersedes the current
// entry an id or unique prefix names, which is then retired with the reason
// "revise:<new id>". Refusals, in this order, with nothing written:
// {"error": REVISE_UNKNOWN_ID | REVISE_NO_DIR | REVISE_NOT_CURRENT |
// REVISE_EMPTY_TEXT}; the text is looked at only once the id passed. A text
// that is given but is no text fails the call.
//
// The new entry is appended first (its `supersedes` already retires the old
// one), then the retirement, then the pin of a pinned entry: a failed first
// append leaves the old entry current. From the check that the entry is
// current to the last append the call holds the revise lock of that entries
// log, so of two revisions of one entry at once the second is refused as not
// current. The look-ups and the check read the log as it is then, through
// the store's memo, which parses only what was appended since its last read.
Json revise(Engine& engine, const Json& ws, const std::string& root, const Json& entry_id, const Json& text,
            const ReviseOptions& opts = {});

// --- Recap --------------------------------------------------------------------------------

// New entries and retired items a recap lists at most.
inline constexpr std::size_t RECAP_NEW_MAX = 30;
inline constexpr std::size_t RECAP_RETIRED_MAX = 15;
inline constexpr double RECAP_DEFAULT_DAYS = 7;

struct RecapOptions {
  // A count with a unit ("7d", "48h", "2w"; blanks and capitals allowed), or
  // the start itself (its first 19 characters); not given: 7 days.
  Json since = "7d";
  Json agent = nullptr;
};

// RecapReply {"block", "new", "retired"}: the entries created since the
// cutoff that are still current (newest first) and the versions retired
// since then (newest first, each with the version that replaced it in the
// same directory), with their full counts. Times are compared as text.
// Every visible log is read as it is now, through the store's memo; what a
// recap compares of each record (times, ids) is kept per log between calls
// and read again only for the records the memo hands out anew. A count too
// large for a date fails the call with "date value out of range".
Json recap(Engine& engine, const Json& ws, const std::string& root, const RecapOptions& opts = {});

// --- Subject history ----------------------------------------------------------------------

// SubjectHistoryReply {"block", "n", "entries"}: every version of every
// visible log whose subject, trimmed and case-folded, equals the asked one,
// oldest first (by `valid_from`, else `created_at`), with its validity
// window and the current ones marked; `entries` their public copies in the
// same order. {"error": "empty subject"} for a subject that is blank.
Json subject_history(Engine& engine, const Json& ws, const std::string& root, const Json& subject,
                     const Json& agent = nullptr);

// --- Timeline -----------------------------------------------------------------------------

inline constexpr long long TIMELINE_LIMIT = 40;
// With a query, the entries kept by rank: max(2 x limit, this).
inline constexpr long long TIMELINE_TOPIC_MIN = 60;

// A null value (or "") is not given.
struct TimelineOptions {
  Json query = nullptr;
  Json file = nullptr;
  Json since = nullptr;
  // Rows shown: the last `limit`; 0 keeps every row, -k drops the first k.
  long long limit = TIMELINE_LIMIT;
  Json agent = nullptr;
};

// The ledger event kinds a timeline shows.
inline constexpr std::array<std::string_view, 5> TIMELINE_EVENT_KINDS = {"file_edit", "file_create", "command",
                                                                        "test_run", "subagent"};

// One ledger event as a timeline line ("edited src/a.py", "$ make — FAILED").
std::string _fmt_event(const Json& ev);

// The key of a reply that shows the memories about something while the
// channel ledger could not be read (a mode that denies this user, root's
// file, a folder in its place): the ledger's error, naming the file and the
// next step. The block says it too, and the daemon's log once.
inline constexpr std::string_view LEDGER_ERROR_KEY = "ledger_error";

// TimelineReply {"block", "n"}: the visible entries (narrowed to a file and
// a start when given, and with a query to the max(2 x limit, 60) closest to
// it) and the channel ledger's events of the shown kinds (by file, start and
// limit as given, then by the query's text) on one time line, oldest first,
// the last `limit` rows shown. A ledger that cannot be read shows the
// memories alone, under a line that says why, with LEDGER_ERROR_KEY.
Json timeline(Engine& engine, const Json& ws, const std::string& root, const TimelineOptions& opts = {});

// --- File brief ---------------------------------------------------------------------------

inline constexpr std::size_t BRIEF_DEAD_ENDS_MAX = 5;
inline constexpr std::size_t BRIEF_STALE_MAX = 3;
inline constexpr std::size_t BRIEF_FACTS_MAX = 8;
inline constexpr long long BRIEF_LEDGER_LIMIT = 200;
inline constexpr std::size_t BRIEF_EDIT_TIME_CHARS = 16;

// FileBriefReply {"block", "memories", "dead_ends", "stale", "edits",
// "coverage"} for the file whose base name (lower-cased) `path` ends in:
// the dead ends, the entries whose code changed (the stored flag) and the
// known facts among the visible entries with a file reference containing
// that name, and the recorded edits among the channel ledger's newest 200
// events about it (an edit the host refused is none). A ledger that cannot
// be read gives LEDGER_ERROR_KEY in place of "edits" and "coverage", and an
// edit-history line that says why. {"error": "empty path"} when the base
// name is empty.
Json file_brief(Engine& engine, const Json& ws, const std::string& root, const Json& path,
                const Json& agent = nullptr);

}  // namespace tamberlow::recall_ops
