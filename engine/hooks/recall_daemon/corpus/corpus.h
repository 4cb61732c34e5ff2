// The corpus: what the engine knows of the stored memories between requests.
// The entries of each memory directory as loaded (tagged with `_scope` and
// `_dir`) and their vectors, the similarity matrices, fast hybrid ranking,
// the relation-graph and co-use caches, and the use logs and injected-memory
// ring. Every cache here is shared by all request threads through
// base::SlotCache: slots are replaced whole and never changed.
//
//   entries.cc          _reader_ref, _current_cached, _load_all, _find_dir,
//                       entry facts, the word lexicon; the read seam
//                       (entries_read_seam.h)
//   entry_dir_finder.cc EntryDirFinder (entry_dir_finder.h): the directory
//                       of an id, and the id a prefix means, from the logs
//   vectors.cc          _entry_vectors, _list_keys
//   vector_making.cc    making the missing vectors (vector_making.h)
//   vector_claims.cc    the folders whose vectors are being made
//                       (vector_claims.h)
//   similarity.cc       _bulk_sims, _dir_matrix, _similarity,
//                       _warm_ingestion; BulkSims and SimsPlan (bulk_sims.h)
//   fact_terms_cache.cc _fact_terms, _keep_fact_terms: the fact terms of a
//                       directory's texts (fact_terms_cache.h)
//   rank_fast.cc        _rank_fast
//   use_logs.cc         _injected_path, _record_injected, _recent_injected,
//                       _record_uses, _uses_of, _append_uses; the ring's
//                       limits and UseRecords (use_logs.h)
//   model_access.cc     the embedder and reranker the corpus and the
//                       components above it use (model_access.h)
//   boost_caches.cc     _load_graph_cached, _load_assoc_cached, _warm_caches,
//                       _fold_old_traces
//   assoc_rows.cc       a co-use log's records and the pair counts of a few
//                       ids (assoc_rows.h)
//   prepare.cc          _prepare, _loaded
//
// Every prompt runs over every loaded entry, so the loops that do so read
// facts worked out once per load (entry_facts.h, and the slots' SlotIndex)
// and values laid out by list position (id_values.h), not the entries' JSON
// or hashed ids. What the caches hold, and the lists loaded from them, are
// in corpus_slots.h; the caches' capacities and the sizes from which work
// is shared among threads, in corpus_limits.h.
#pragma once

#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/corpus_limits.h"
#include "engine/hooks/recall_daemon/corpus/corpus_slots.h"
#include "engine/hooks/recall_daemon/corpus/entry_facts.h"
#include "engine/hooks/recall_daemon/corpus/fact_terms_cache.h"
#include "engine/hooks/recall_daemon/corpus/id_values.h"
#include "engine/hooks/recall_daemon/corpus/use_logs.h"
#include "engine/hooks/recall_daemon/corpus/vector_claims.h"
#include "engine/hooks/recall_daemon/corpus/vector_making.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

// bulk_sims.h: the plan the similarity helpers share with BulkSims, which
// reuses it across queries through them.
struct SimsPlan;
class BulkSims;

class Corpus {
 public:
  explicit Corpus(ModelPool& models) : models_(models) {}
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  // --- Entry loading (entries.cc) ---------------------------------------------------

  // The reader reference for the entry store: always "project".
  std::string _reader_ref(const Json& root = nullptr, const Json& ws = nullptr, const Json& agent = nullptr) const;

  // The current entries of memory directory `d` (tagged with its real
  // path, base::canonical_dir, as `_dir`), kept under the folder's identity
  // (base::folder_key: two spellings of one root share one slot, and two
  // folders exchanged under one path never do), from the cache while the
  // store's identity of its entries log, measured in the folder read, is
  // unchanged. When only the uses
  // file grew, the entries whose uses changed are replaced and every other
  // record (and its facts) is kept. Callers that find the same identity
  // uncached at once share one load (_entries_loads). Store errors
  // propagate. For a `ranking`, which reads no use counts, a uses file with
  // more than COLD_TRACE_BYTES not counted yet is not read: the entries are
  // read without it (EntriesSlot::uses_pending), or kept as cached.
  std::shared_ptr<const EntriesSlot> _current_cached(const std::string& scope, const std::string& d,
                                                     bool ranking = false);

  // The tagged current entries of every directory the reader sees, in the
  // store's order, and their non-empty core texts joined by "\n\n". `fresh`
  // reads every log anew and leaves the cache alone; `ranking` as
  // _current_cached takes it.
  LoadedEntries _load_all(const std::string& root, const std::string& reader_ref, bool fresh = false,
                          bool ranking = false);

  // The memory directory whose entries log holds a version with exactly
  // this id (EntryDirFinder, entry_dir_finder.h); nullopt when neither
  // does. Read from the logs as they are now, not from the corpus cache.
  // Store errors propagate.
  std::optional<std::string> _find_dir(const std::string& root, const Json& ws, const std::string& entry_id) const;

  // --- Entry vectors (vectors.cc) -------------------------------------------------------

  // One vector per entry id that has one in its directory's embedding cache
  // or got one now: the missing ones are made in passage form
  // (vector_making.h: in calls sized by the pace the embed server shows,
  // several at once where it has the slots, kept in their directories'
  // caches in groups). A call whose answer has the wrong count is logged
  // and its texts left out; one without an answer is logged and ends the
  // embedding; a text the server refused on its own is left out. The
  // loaded-list form, for requests, claims each folder whose vectors it
  // makes (_vector_claims), and leaves out the missing vectors of a folder
  // another request is making: it ranks with the vectors there are rather
  // than wait for them. Its own, when a server makes them, it waits for a
  // second at most (_vector_makers goes on making the rest beside it), and
  // ranks with those made by then. A tool's request (vector_wait.h) waits
  // for both until its deadline instead, and notes how many entries it
  // ranked without the vector sought for them. `embedder` must be set whenever an
  // entry lacks a cached vector. The caches are read and written for the
  // pool's `embed_identity()`, and cached vectors of another width than the
  // embedder's answers are embedded again: vectors of two models are never
  // mixed in one result.
  EntryVectors _entry_vectors(const Embedder& embedder, std::span<const Entry> entries);
  // The same for entries of the memory directory `dir` that do not carry
  // their `_dir` (records shared with the store, which must not change).
  EntryVectors _entry_vectors(const Embedder& embedder, std::span<const Entry> entries, std::string_view dir);
  // The same for a loaded list, reading ids and directories from its facts.
  EntryVectors _entry_vectors(const Embedder& embedder, const LoadedEntries& entries);

  // The keys (ids, and `dir` for the entries without `_dir`) that the last
  // _entry_vectors of this very list of directory `dir` worked out; null
  // when its last list there was another.
  std::shared_ptr<const EntryKeys> _list_keys(std::span<const Entry> entries, std::string_view dir);

  // Works out now what the next ingestion into `dir` looks up over
  // `entries` (the directory's current entries as the store's memo gives
  // them): their vectors (embedding the missing ones), keys and similarity
  // matrix, so that it extends them by its own entries rather than working
  // them out for every entry, and so that the caches let go here of the
  // entries a rewrite of the log replaced. Does nothing without an
  // embedder. Errors propagate.
  void _warm_ingestion(const std::string& dir, std::span<const Entry> entries);

  // --- Fact terms (fact_terms_cache.cc) ------------------------------------------------------

  // The fact terms of directory `dir`'s texts the cache holds; null for none.
  std::shared_ptr<const FactTermsSlot> _fact_terms(const std::string& dir);
  // Keeps terms worked out by a caller (`made`) for `dir`. With `entries`
  // (a pass, with the entries it leaves), the slot holds those of the
  // entries' texts only, from `made` or the slot before, and lets the
  // others go; without, it adds `made` to the slot before, unless fewer
  // than FACT_TERMS_KEEP_MIN.
  void _keep_fact_terms(const std::string& dir, FactTermsByText made,
                        std::optional<std::span<const Entry>> entries = std::nullopt);

  // --- Similarity (similarity.cc) ---------------------------------------------------------

  // Cosine similarity, clamped below at 0.0, of `qv` and every entry whose id
  // has a vector in `vecs`; grouped by directory in order of first entry.
  // An entry without `id` throws; vectors of unequal lengths throw.
  SimilarityMap _bulk_sims(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs);
  SimilarityMap _bulk_sims(Vector qv, const LoadedEntries& entries, const EntryVectors& vecs);
  // The same for a list that holds only some entries of its directories (a
  // filtered search): the matrices are built for this call and not cached,
  // so each directory keeps the cached matrix of all its entries.
  SimilarityMap _bulk_sims_once(Vector qv, const LoadedEntries& entries, const EntryVectors& vecs);
  SimilarityMap _bulk_sims_once(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs);

  // The row-normalised matrix of `ids` (each a key of `vecs`) for directory
  // `d`, from _matcache (under the folder's identity) while the directory's
  // vector file keeps its modification time and the ids are the same in the
  // same order.
  std::shared_ptr<const MatrixSlot> _dir_matrix(const std::string& d, const std::vector<std::string_view>& ids,
                                                const EntryVectors& vecs);

  // Similarity of two texts: the clamped cosine of their passage embeddings,
  // or their token Jaccard similarity when there is no embedder.
  double _similarity(std::string_view a, std::string_view b);

  // --- Fast hybrid ranking (rank_fast.cc) ---------------------------------------------------

  // Every entry with its hybrid score (semantic from `sem`, 0.0 when
  // missing), best first, equal scores in input order; only the first
  // `keep` pairs are returned. Lists of RANK_FAST_MIN or more are scored
  // from the entries' facts over dense arrays; shorter ones go through the
  // scoring library's per-entry ranking. A NaN score sorts last.
  // With `positions`, also the list position of each returned entry.
  scoring::RankedEntries _rank_fast(const LoadedEntries& entries, const SimilarityMap& sem, const OptNow& now = std::nullopt,
                                    std::size_t keep = std::numeric_limits<std::size_t>::max(),
                                    std::vector<std::size_t>* positions = nullptr);
  scoring::RankedEntries _rank_fast(std::span<const Entry> entries, const SimilarityMap& sem,
                                    const OptNow& now = std::nullopt,
                                    std::size_t keep = std::numeric_limits<std::size_t>::max());
  // The same over the entries at the list positions `among` (ascending)
  // only, from their facts however few: equal scores keep list order,
  // `positions` are list positions.
  scoring::RankedEntries _rank_fast_among(const LoadedEntries& entries, const std::vector<std::size_t>& among,
                                          const SimilarityMap& sem, const OptNow& now = std::nullopt,
                                          std::size_t keep = std::numeric_limits<std::size_t>::max(),
                                          std::vector<std::size_t>* positions = nullptr);
  // The same over the unpinned entries of the list only: as
  // _rank_fast_among over their positions, without listing them.
  scoring::RankedEntries _rank_fast_unpinned(const LoadedEntries& entries, const SimilarityMap& sem,
                                             const OptNow& now = std::nullopt,
                                             std::size_t keep = std::numeric_limits<std::size_t>::max(),
                                             std::vector<std::size_t>* positions = nullptr);

  // --- Injected-memory ring and use logs (use_logs.cc) --------------------------------------

  // The ring file of a project: "injected-recent.jsonl" in its memory directory.
  std::string _injected_path(const std::string& root) const;
  // Appends {"at", "ws", "ids" (first 16)} to the ring, keeping its last 20
  // lines; nothing for no ids. Ids erased from the root's directories in
  // this process are left out. Serialised per ring file; input/output
  // errors lose the record quietly.
  void _record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids);
  // Takes `id` out of every record of the ring (a record left without ids
  // goes), under the ring's lock; for a hard erase. True when the ring no
  // longer names it (or there is no ring); false when the rewrite failed.
  bool _forget_injected(const std::string& root, std::string_view id);
  // The distinct ids of the workspace's ring records not older than
  // `max_age_min` minutes, newest record first, at most 12.
  std::vector<std::string> _recent_injected(const std::string& root, const Json& ws,
                                            double max_age_min = RECENT_INJECTED_MAX_AGE_MIN);
  // One use per injected id (through its entry's `_dir`), and one co-use
  // record per directory that supplied two or more of them:
  // _append_uses(_uses_of(...)).
  void _record_uses(std::span<const Entry> entries, const std::vector<Json>& injected_ids);
  void _record_uses(const LoadedEntries& entries, const std::vector<Json>& injected_ids);
  // What _record_uses would write, taken from the entries now to be
  // written later, when they may be gone.
  UseRecords _uses_of(std::span<const Entry> entries, const std::vector<Json>& injected_ids) const;
  UseRecords _uses_of(const LoadedEntries& entries, const std::vector<Json>& injected_ids) const;
  void _append_uses(const UseRecords& uses);

  // --- Relation-graph and co-use caches (boost_caches.cc) -----------------------------------

  // The graph of the reader's sources (all records, seed index, walk
  // index), read again only when a graph file's stamp changed; callers that
  // find it stale at once share one read (_graph_loads). Read-only for every
  // caller. Store and graph read errors propagate.
  std::shared_ptr<const GraphSlot> _load_graph_cached(const std::string& root, const std::string& reader_ref);
  // The records of one co-use log, from which AssocRows works out the pair
  // counts of a few ids; a log that only grew since it was cached is read
  // from where the last read stopped. A log that cannot be examined gives
  // an empty slot that is not cached. Read-only for every caller; read
  // errors propagate. For a `ranking`, more than COLD_TRACE_BYTES to read is
  // not read: the slot as cached, or an empty one, is given instead.
  std::shared_ptr<const AssocSlot> _load_assoc_cached(const std::string& path, bool ranking = false);
  // Brings the entries and co-use caches of the reader's sources up to date
  // with their files, as the next retrieval's look would; a source that
  // cannot be read is left to that look, which reports it.
  void _warm_caches(const std::string& root, const std::string& reader_ref);
  // Folds the uses and co-use files of the reader's sources
  // (entry_vault::fold_use_files) that a retrieval found to hold many lines
  // of the forms older builds wrote a block in, once for the files as they
  // are: a store such a build left is made compact the first time it is
  // read, not at the next pass.
  void _fold_old_traces(const std::string& root, const std::string& reader_ref);

  // --- Making a project ready (prepare.cc) ----------------------------------------------------

  // Reads into the caches what the first retrieval of the root would read:
  // the reader's sources' entries, co-use records and relation graph, and
  // with an embedder configured their cached vectors and similarity
  // matrices. It only reads: nothing is embedded, folded or written, and a
  // source holding vectors in the older form (whose first read converts
  // them) has its vectors left to that read. Store errors propagate.
  void _prepare(const std::string& root, const std::string& reader_ref);
  // Whether the entries of every source of the root are in the cache (as
  // read at some point: a later change reads only what changed).
  bool _loaded(const std::string& root, const std::string& reader_ref);

  // --- Caches ---------------------------------------------------------------------------------
  //
  // A cache of a memory directory is kept under the folder's identity
  // (base::folder_key), a cache of one of its files under the file's
  // (base::file_key), never under a path text: two folders that one path
  // led to in turn never share one. Each slot is checked against the files
  // it was read from, as the reads reach them.

  base::SlotCache<EntriesSlot> _entries_cache{CORPUS_CACHE_DIRS};
  // A directory's entries read from its log, once for the requests that
  // find the same log uncached at the same time.
  base::SingleFlight<EntriesSlot> _entries_loads;
  // Logs read whole so far (a log that only gained use lines is brought up
  // to date through _entries_loads without a read, on nearly every prompt).
  std::atomic<std::size_t> _entries_reads{0};
  base::SlotCache<MatrixSlot> _matcache{CORPUS_CACHE_DIRS};
  base::SlotCache<GraphSlot> _graph_cache{GRAPH_CACHE_ROOTS};
  base::SingleFlight<GraphSlot> _graph_loads;  // as _entries_loads, per root
  // Graphs built from their files so far (a flight that finds the graph
  // just stored by the one before it builds nothing).
  std::atomic<std::size_t> _graph_reads{0};
  base::SlotCache<AssocSlot> _assoc_cache;
  // Per memory directory (folder_key), its uses and co-use files as the
  // last fold of old lines _fold_old_traces began found them.
  base::Guarded<std::unordered_map<std::string, std::pair<FileStamp, FileStamp>>> _old_traces_folded;
  // Such folds ended so far: each read the files whole and has freed it
  // all by the time it counts.
  std::atomic<std::size_t> _old_traces_folds{0};
  // Reference time text to epoch seconds, a parse cache for ranking.
  base::Guarded<std::unordered_map<std::string, double>> _ts_epochs;
  // Per memory directory, which of its cached entries have cached vectors.
  base::SlotCache<PresenceSlot> _vector_presence{CORPUS_CACHE_DIRS};
  // Per memory directory, the last list of shared records looked up there.
  base::SlotCache<ListPresence> _list_presence{CORPUS_CACHE_DIRS};
  // Per set of directories a list is loaded from, the keys of the last one.
  base::SlotCache<LoadedKeys> _loaded_keys{CORPUS_CACHE_DIRS};
  // Per memory directory, the fact terms of its texts.
  base::SlotCache<FactTermsSlot> _fact_terms_cache{CORPUS_CACHE_DIRS};
  // The folders whose missing vectors are being made now.
  VectorClaims _vector_claims;
  // COLD_TRACE_BYTES (a test sets it low).
  std::atomic<long long> _cold_trace_bytes{COLD_TRACE_BYTES};
  // The makings that go on beside the requests that began them (declared
  // after the claims they hold, so they end first).
  VectorMakers _vector_makers;

 private:
  std::vector<std::optional<Vector>> cached_by_slot(const LoadedEntries& entries, const std::string& model,
                                                    EntryVectors& out);
  // The presence of `entries`, every one of directory `dir`, from
  // _list_presence or looked up anew (and kept); null when some entry
  // carries another `_dir`.
  std::shared_ptr<const ListPresence> list_presence(std::span<const Entry> entries, std::string_view dir,
                                                    const std::string& model);
  // With `cached` false the matrices bypass _matcache (see _bulk_sims_once).
  SimilarityMap sims_of(Vector qv, std::span<const Entry> entries, const EntryKeys& keys, const EntryVectors& vecs,
                        bool cached = true);
  // With `matrices` false the groups get no matrix (for a zero query).
  SimsPlan plan_sims(std::span<const Entry> entries, const EntryKeys& keys, const EntryVectors& vecs, bool cached,
                     bool matrices = true);
  SimilarityMap sims_by_plan(Vector qv, std::span<const Entry> entries, const EntryKeys& keys, const SimsPlan& plan);
  friend class BulkSims;
  // The matrix of `ids` for `d` from _matcache, else built from the
  // vectors of `vecs` (and stored when `cached`).
  // `row_of(r)` gives the item of `vecs` that is the r-th id's vector.
  // `ids_owner`, when given, keeps the texts `ids` views alive: the matrix
  // then remembers the views, and a later list of the same views is known
  // to hold the same ids without comparing them.
  std::shared_ptr<const MatrixSlot> matrix_of(const std::string& d, const std::vector<std::string_view>& ids,
                                              const EntryVectors& vecs,
                                              const std::function<std::size_t(std::size_t)>& row_of,
                                              bool cached = true, std::shared_ptr<const void> ids_owner = nullptr);
  // Facts of an entry, its reference time parsed through _ts_epochs.
  EntryFacts facts_of(const Json& e);
  std::shared_ptr<EntriesSlot> read_slot(const std::string& scope, const std::string& d,
                                         const entry_vault::FileIdent& ident, bool with_counts = true,
                                         bool ranking = false);
  // The key of a root's graph in _graph_cache: the root folder's identity,
  // so that two spellings of one root share one graph.
  static std::string graph_key(const std::string& root);
  // _load_graph_cached past a cache miss: the graph of the files as
  // `identity` found them, stored in the cache under `key`.
  std::shared_ptr<const GraphSlot> build_graph_slot(const std::string& key,
                                                    std::vector<std::pair<std::string, FileStamp>> identity);
  // _current_cached past a cache miss: the slot for `ident`, from the uses
  // that grew or from a full read, stored in the cache.
  std::shared_ptr<const EntriesSlot> load_slot(const std::string& scope, const std::string& d, const std::string& key,
                                               const std::string& jp, const entry_vault::FileIdent& ident,
                                               bool with_counts, bool ranking);

  ModelPool& models_;
};

}  // namespace tamberlow::recall_daemon
