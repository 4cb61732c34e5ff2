// The memory read tools: the texts and records agents read about the stored
// memory (a cold-start briefing, one entry with its history, the relation-
// graph neighbourhood of a query), rendered by plain functions.
//
// Every tool takes the engine first, then the workspace id and the project
// root, and reaches the engine only through the members of `Engine` below.
// The library keeps no state and takes no lock. The engine's cached entries
// are shared by every request thread: a tool never changes one, and a tool
// that returns whole entries hands out `public_entry` copies, so no runtime
// key (a key beginning with "_") leaves the daemon.
//
//   briefing.cc      briefing
//   entry_record.cc  get_entry
//   related.cc       related
//   public_entry.cc  public_entry
//
// Errors of the engine members and of the entry store are not caught unless
// a tool says so; a tool that refuses its input answers {"error": message}.
#pragma once

#include "engine/base/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  // The vectors of `entries`: cached ones, the missing ones embedded.
  virtual std::shared_ptr<const EntryVectors> _entry_vectors(const Embedder& embedder,
                                                             std::span<const Entry> entries) = 0;
  // Entry id -> cosine (clamped below at 0.0) of `qv` and the entry's vector,
  // for the entries that have one.
  virtual std::unordered_map<std::string, double> _bulk_sims(std::span<const float> qv, std::span<const Entry> entries,
                                                             const EntryVectors& vecs) = 0;
  // Forgets the similarity matrix of one memory directory (after a write);
  // a directory without one is no error.
  virtual void _matcache_drop(const std::string& mem_dir) = 0;
};

// --- Public entries -----------------------------------------------------------------------

// A new map with every key of `e` that does not begin with "_", in order;
// nested values are copied with it. `e` is left as it was.
Json public_entry(const Json& e);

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

// GetEntryReply {"entry", "supersedes_history", "superseded_by", "related"}
// for the entry an id or a unique prefix names (retired and superseded
// versions too), or {"error": "unknown id"}. Each log is read once per call.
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

}  // namespace tamberlow::recall_ops
