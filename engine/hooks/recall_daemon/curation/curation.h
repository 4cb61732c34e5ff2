// Curation: the operations clients call on stored memories. Look-up and
// listing, filtered search, remember (one fact; a client's batch is read
// and stored fact by fact by its op), pin, forget, feedback, hard erase,
// edit_core, usage statistics, and the forwarding of the read tools, which
// take the whole engine.
//
//   lookup.cc    _resolve_id, list_entries, all_memory
//   listing_text.cc  list_entries_text, all_memory_text, channel_refs
//   search.cc    _apply_search_filters, search
//   remember.cc  remember
//   rate.cc      pin, forget, feedback, upsert
//   erase.cc     erase
//   stats.cc     stats
//
// Every operation runs on its caller's thread. A write to a stored entry
// (pin, forget, feedback, erase) looks the entry up again under its
// directory's write lock (entry_vault::DirWriteLock) and writes under it,
// as ingestion and revisions do; remember hands its fact to ingestion.
// Look-ups read the logs as they are now, through the store's memo, which
// parses only what was appended since its last read (never the engine's
// entry cache); search ranks the cached entries and returns copies, so the
// cached records never change.
#pragma once

#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

// --- Constants ---------------------------------------------------------------------

// The keys under which a record of an entries log names an entry, in the
// order a hard erase tests them.
inline constexpr std::array<std::string_view, 7> ref_keys{"id",           "invalidate", "pin",       "use",
                                                          "set_salience", "feedback",   "supersedes"};

// Usage statistics: the default window in days, and the longest one served
// (ten years); a longer request gets this many day records.
inline constexpr long long STATS_DAYS = 30;
inline constexpr long long STATS_MAX_DAYS = 3660;

// How long an erase waits for live writers' temporary copies of its entry.
inline constexpr double ERASE_COPIES_WAIT_SEC = 20.0;

// What became of a hard erase.
struct Erased {
  enum Kind {
    kDone,      // no file holds the entry
    kNotDone,   // no directory holds it, or its log could not be written anew
    kCopyHeld,  // out of every file, but a live writer's temporary file may still hold a copy
  };
  Kind kind = kNotDone;
  std::string copy;  // kCopyHeld: that temporary file
  explicit operator bool() const { return kind == kDone; }
};

// Results of a search when the caller names no limit.
inline constexpr long long SEARCH_LIMIT = 10;
// Salience of a remembered fact that brings none (or 0, false, ""), and the
// range it is clamped to.
inline constexpr double FACT_SALIENCE = 0.7;
inline constexpr double FACT_SALIENCE_MIN = 0.1;
inline constexpr double FACT_SALIENCE_MAX = 1.0;
// Provenance source of facts stated through the tools.
inline constexpr std::string_view AGENT_TOOL_SOURCE = "agent-tool";
// Code points kept of the model id in a remembered fact's provenance.
inline constexpr std::size_t MODEL_ID_MAX_CHARS = 64;
// Feedback: a helpful verdict raises salience by this much (to at most 1.0);
// a stale one scales it, never below the floor.
inline constexpr double HELPFUL_BOOST = 0.12;
inline constexpr double HELPFUL_CAP = 1.0;
inline constexpr double STALE_FACTOR = 0.5;
inline constexpr double STALE_FLOOR = 0.05;
// Invalidation reason of a "wrong" verdict.
inline constexpr std::string_view WRONG_VERDICT_REASON = "feedback:wrong";

// --- Listing -----------------------------------------------------------------------------

// The memory directories all_memory lists, in this order.
inline constexpr std::array<std::string_view, 2> MEMORY_REFS{"project", "user"};
// Every key the listings tag their entries with.
inline constexpr std::array<std::string_view, 3> LISTING_TAG_KEYS{"_scope", "_source", "_kind"};

// The key listings order on, newest first: `valid_from` when truthy, else
// `created_at` when truthy, else ""; a value that is not text counts as "".
std::string listing_key(const Json& e);

// --- Search ------------------------------------------------------------------------------

// The optional filters of a search; a filter that is not given (null,
// false, 0, "", [] or {}) lets every entry pass.
struct SearchFilters {
  Json kind = nullptr;      // the entry type ("type"); an untyped entry is "semantic"
  Json tags = nullptr;      // a list of tags, one of which the entry must carry (case-folded)
  Json polarity = nullptr;  // e.g. "avoid"
  Json scope = nullptr;     // "channel", "project" or "user"
  Json file = nullptr;      // a path or file name among the entry's `files`
  bool any() const;
};

// Whether a scope filter selects the entries of a source labelled `label`:
// every label when the filter is not given. The channel and project scopes
// share one directory, which the store labels "project", so "channel"
// selects that label.
bool scope_filter_selects(const Json& scope, std::string_view label);

struct SearchOptions {
  // How many results: the first `limit` of the ranking; a negative limit
  // keeps all but the last -limit.
  long long limit = SEARCH_LIMIT;
  Json agent = nullptr;
  SearchFilters filters;
  OptNow now;  // absent: the current time
};

// --- Remember ---------------------------------------------------------------------------

// One fact as a client states it; see remember for what each field does.
struct RememberFact {
  Json text = "";
  Json kind = "semantic";
  Json tags = nullptr;
  std::string scope = "channel";
  // Passed to the candidate as it is; callers clamp it.
  double salience = FACT_SALIENCE;
  bool pinned = false;
  Json source = std::string(AGENT_TOOL_SOURCE);
  Json polarity = nullptr;
  Json why = nullptr;
  Json detail = nullptr;
  Json subject = nullptr;
  Json command = nullptr;
  Json relations = nullptr;
  Json model = nullptr;
};

// The first id of an IngestStats' "_new_ids": the entry a remember added;
// nullopt when none was.
std::optional<std::string> first_new_id(const Json& stats);
// The key under which remember's stats name the stored entry a fact was
// skipped as a near-duplicate of (or that the extractor judged it to
// restate).
inline constexpr std::string_view DUPLICATE_OF_KEY = "_duplicate_of";
// The key under which they name the stored entry a fact was stored beside:
// alike enough to be its duplicate, yet saying something it does not, and
// judged by no extractor (alike.h).
inline constexpr std::string_view RESEMBLES_KEY = "_resembles";

class Curation {
 public:
  Curation(ModelPool& models, Corpus& corpus, Retrieval& retrieval, Ingest& ingest)
      : models_(models), corpus_(corpus), retrieval_(retrieval), ingest_(ingest) {}
  Curation(const Curation&) = delete;
  Curation& operator=(const Curation&) = delete;

  // --- Look-up and listing (lookup.cc) ---------------------------------------------

  // The full id of an entry of the root's project or user directory that
  // `entry_id` names: EntryDirFinder::resolve. `ws` is not consulted.
  std::optional<std::string> _resolve_id(const std::string& root, const Json& ws, const Json& entry_id);

  // The current entries of every directory the reader sees, each tagged with
  // its `_scope`, newest first (valid_from, else created_at, else "", as
  // text; entries of one time, saved within one second, by directory, then
  // the later saved first). A given `scope` keeps only the directories with
  // that label; "channel" names the directory the store labels "project",
  // since the two scopes share it. Read afresh from the logs.
  Json list_entries(const Json& ws, const std::string& root, const Json& scope = nullptr,
                    const Json& agent = nullptr);

  // The current entries of the root's project then user directory, each
  // tagged `_source` and `_kind` ("project" or "user"), newest first.
  Json all_memory(const std::string& root);

  // The same two listings as JSON text, exactly as dump_spaced writes the
  // lists above with non-ASCII kept (listing_text.cc), but that the first
  // shows each entry as a reader is shown it (entry_vault::cut_entries). Each
  // record's text is kept from call to call while the store's shared read
  // hands out that record, so a large listing costs a merge and a copy of
  // text.
  std::string list_entries_text(const Json& ws, const std::string& root, const Json& scope = nullptr,
                                const Json& agent = nullptr);
  std::string all_memory_text(const std::string& root);
  // entry_vault::list_channel_refs of `root`, from the store's shared read,
  // looking again only at the records replaced or added since the last call.
  Json channel_refs(const std::string& root);

  // --- Search (search.cc) ------------------------------------------------------------

  // The list positions of the entries that pass every given filter, in
  // order; applied as kind, polarity, scope, tags, file.
  static std::vector<std::size_t> _apply_search_filters(std::span<const Entry> entries, const SearchFilters& filters);

  // The entries most relevant to `query` as copies, best first, each with
  // "score" (the hybrid score rounded half-even to 3 decimals). The filters
  // narrow the candidates before anything is ranked; the similarity is the
  // cosine of the query and entry embeddings when an embedder answers for a
  // non-empty query, else the word overlap of query and text; relation-graph
  // neighbours get the graph bonus. A pinned memory keeps its lead over
  // every other but those whose text holds the query's words (its
  // identifiers, as retrieval's lexical step takes them): one holding none
  // of them stands behind every memory that holds one. Records no uses.
  Json search(const Json& ws, const std::string& root, const std::string& query, const SearchOptions& opts = {});

  // --- Remember (remember.cc) --------------------------------------------------------

  // Stores one fact through ingestion into the memory directory of
  // `fact.scope` and returns the ingestion's IngestStats (with "_new_ids"
  // when an entry was added, or DUPLICATE_OF_KEY with the id of the entry
  // the fact was found to nearly duplicate). A fact that resembles a stored
  // one (alike.h) is first shown with it to an extractor that is up
  // (reconciliation): it replaces it, is dropped as restating it
  // ("confirmed" 1 and DUPLICATE_OF_KEY), or is stored beside it; with no
  // verdict it is stored beside it and RESEMBLES_KEY names it. A pinned
  // fact pins the entry this call added, never one another request
  // appended meanwhile. Failures propagate.
  Json remember(const std::string& ws, const std::string& root, const RememberFact& fact);

  // --- Pin, forget, feedback, upsert (rate.cc) ----------------------------------------

  // Every write below looks its entry up again, and writes, under the
  // directory's write lock (entry_vault::DirWriteLock), which an erase and
  // a revision hold too: a write after an erase finds no entry, and a pin
  // or a verdict lands on the current version or finds it retired.

  // Pins (or unpins) the entry with exactly this id in the directory that
  // holds it: {"ok": true}; {"ok": false, "error": "unknown id"}, writing
  // nothing, when none does; {"ok": false, "error": "not current"} when it
  // is retired or superseded.
  Json pin(const Json& ws, const std::string& root, const Json& entry_id, bool value = true);
  // Retires the entry with exactly this id (again, when it is retired
  // already); false when no directory holds it.
  bool forget(const Json& ws, const std::string& root, const Json& entry_id);
  // Applies an agent's verdict ("helpful", "wrong", "stale"; trimmed, any
  // case) to the entry an id or unique prefix names: {"ok": true,
  // "applied": "reinforced"|"retired"|"decayed"}, or {"ok": false, "error":
  // ...} for a bad verdict, an unknown id or an entry that is no longer
  // current, checked in that order, writing nothing. The feedback record is
  // appended before the verdict's effect.
  Json feedback(const Json& ws, const std::string& root, const Json& entry_id, const Json& verdict);
  // Appends `entry` as it is, one whole entry record, to the entries log of
  // memory directory `mem_dir`: whether it was appended. An entry whose
  // salience or provenance no reader could use (entry_vault::malformed_entry)
  // throws std::invalid_argument naming the field, and nothing is written.
  bool upsert(const std::string& mem_dir, const Json& entry);


  // --- Hard erase (erase.cc) ----------------------------------------------------------

  // Removes the entry with exactly this id for good from the one memory
  // directory that holds a version of it (_find_dir: project, then user).
  // Under the directory's write lock, it checks the entry is still there,
  // notes the id as erased (base::EraseNote: no writer of this process or
  // another names it again) and rewrites, the derived files first and the entries
  // log last, as its commit point:
  //   uses file     every use whose "use" is the id goes; roll-ups lose it
  //   vectors       its vector leaves the embedding cache
  //   graph file    edges whose "fact_id" is the id go
  //   co-use file   the id leaves every "co" list; rows left with fewer
  //                 than two ids go, the others are written anew
  //   ring          the id leaves the injected-memory ring of `root`
  //   entries log   every record naming the id under ref_keys goes, except
  //                 another entry that supersedes it, which stays with
  //                 "supersedes": null (a list loses the id); a reason
  //                 "<kind>:<id>" becomes "<kind>"; blank and unparseable
  //                 lines go too; every other line stays byte for byte
  //   view          rendered again from the log, under the same lock
  // Then the directory leaves _matcache, and the temporary files killed
  // writers left in the directory go. Each file is rewritten under its path
  // lock with what was appended meanwhile, so no concurrent append is lost,
  // and a compaction that read the log before the erase is refused by
  // rewrite_log. A live writer's temporary copy of a rewritten file, made
  // from a read before the erase (a compaction, a fold of the uses), goes
  // once its writer finds the file replaced: the erase waits up to
  // ERASE_COPIES_WAIT_SEC for those that may hold the entry
  // (base::held_copies), and answers kCopyHeld, naming one, while one is
  // still there. An id no directory holds any more but that the notes say
  // was erased (the retry of such an erase) is waited for the same way.
  // kNotDone, touching nothing, when no directory holds the id (an empty
  // or prefix id included, or one another erase took first); kNotDone when
  // the entries log cannot be read or replaced (the daemon's log says
  // why). A derived file that cannot be rewritten stops the erase with an
  // error before the log is touched; a view that cannot be rewritten is an
  // error after it. A log holding bytes that are not UTF-8 fails with
  // entry_vault::DecodeError, the log unchanged; store errors propagate.
  Erased erase(const Json& ws, const std::string& root, const std::string& entry_id);

  // --- Usage statistics (stats.cc) ----------------------------------------------------

  // MemoryStats of the project and user directories of `root`:
  //   {"memories", "byType", "pinned", "recalls", "utilization",
  //    "days": [{"d", "created", "recalled"}, ...]}
  // over the current entries (types in order of first appearance, project
  // first; a missing or empty type counts as "semantic"), every use line of
  // the uses files, and a window of `days` UTC dates ending today, oldest
  // first (none for days <= 0, at most STATS_MAX_DAYS). Dates are the first
  // ten characters of the stored times as written. When current entries
  // hold a stored field no reader can use (entry_vault::MALFORMED_KEY), a
  // last key "malformed" lists them: [{"id", "fields": {field: value as
  // stored}}], so they can be mended. Only reads; store errors propagate.
  Json stats(const std::string& root, long long days = STATS_DAYS);

 private:
  ModelPool& models_;
  Corpus& corpus_;
  Retrieval& retrieval_;
  Ingest& ingest_;
};

}  // namespace tamberlow::recall_daemon
