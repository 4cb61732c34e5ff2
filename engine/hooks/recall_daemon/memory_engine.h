// MemoryEngine: the daemon's one engine object, and the one object the
// request router, the background loops and the read tools call.
//
// It is a thin facade over components that each do one job. Each component
// gets references to the components below it and never calls upward, except
// through two seams that the engine binds to their targets: the model pool's
// before_unforced_extractor_stop (consolidation's warm reflection flush) and
// extraction's revise (the read tools' revise, which takes the whole engine).
// A seam left empty (as tests may leave it) is skipped by its caller.
//
//   daemon/         router, status, connections, server, loops (the program)
//   backfill/       BackfillQueue   -> extract
//   consolidation/  Consolidation   -> ingest, corpus, models
//   curation/       Curation        -> retrieval, ingest, corpus, models
//   extract/        Extract         -> ingest, corpus, models
//   ingest/         Ingest          -> corpus, models
//   retrieval/      Retrieval       -> corpus, models
//   corpus/         Corpus          -> models
//   models/         ModelPool
//   read_tools/     ToolsEngine     -> corpus, retrieval, curation, models:
//                   the engine as the read tools (_recall_ops) see it
//   common/         what every component may use: configuration, switches,
//                   predicates, patterns, and in engine_state.h EngineState
//                   (fields several components share) and the concurrency
//                   rules every component keeps
//
// Each component folder is a library linking the components its row names
// (its CMakeLists.txt), and the build fails when one includes or calls a
// component it does not link (cmake/daemon_components.cmake).
//
// An operation joins this facade, under its own name and forwarding to its
// component, when that component builds it. Optional arguments travel in
// small option structs whose fields carry the parameter names.
//
// The daemon builds the engine once at start-up and never destroys it.
#pragma once

#include "engine/hooks/recall_daemon/backfill/backfill.h"
#include "engine/hooks/recall_daemon/backfill/coverage.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/consolidation/consolidation.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/hooks/recall_daemon/extract/extract.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/read_tools/tools_engine.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

// The models folder an engine is built with: `models_dir` when non-empty,
// else TAMBERLOW_MEMORY_MODELS, else "".
std::string resolve_models_dir(const std::optional<std::string>& models_dir);

class MemoryEngine {
 public:
  // Sets up the state and nothing else: no file is read, no thread or
  // process is started. Cannot fail.
  explicit MemoryEngine(const std::optional<std::string>& models_dir = std::nullopt);
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  // Components, bottom up (construction order).
  EngineState state;
  ModelPool models;
  Corpus corpus;
  Retrieval retrieval;
  Ingest ingest;
  Extract extraction;
  Curation curation;
  Consolidation consolidation;
  BackfillQueue backfill;
  ToolsEngine tools;

  // The models folder the engine was built with.
  const std::string& models_dir = state.models_dir;

  // Model servers (models/model_pool.h).
  std::optional<std::string> _model_url(ModelRole role, const char* url_env, const char* gguf_env,
                                        const std::vector<std::string>& args, bool observe = false) {
    return models._model_url(role, url_env, gguf_env, args, observe);
  }
  Embedder _ensure_embedder(bool observe = false) { return models._ensure_embedder(observe); }
  Reranker _ensure_reranker(bool observe = false) { return models._ensure_reranker(observe); }
  bool has_embedder(bool observe = false) { return models.has_embedder(observe); }
  bool has_reranker(bool observe = false) { return models.has_reranker(observe); }
  std::optional<std::string> _extractor_url(bool spawn, bool hold = false) { return models._extractor_url(spawn, hold); }
  bool _extractor_warm() { return models._extractor_warm(); }
  std::optional<std::string> _extractor_complete(const std::string& prompt, bool spawn,
                                                 const ExtractorCompleteOptions& opts = {}) {
    return models._extractor_complete(prompt, spawn, opts);
  }
  std::optional<std::string> _reader_url() { return models._reader_url(); }
  void _unload_models_if_idle() { models._unload_models_if_idle(); }
  bool _evict_idle_lru(std::string_view requester) { return models._evict_idle_lru(requester); }
  void _unload_extractor_if_idle(double idle_sec, bool force = false) { models._unload_extractor_if_idle(idle_sec, force); }

  // Entries, vectors and ranking (corpus/corpus.h).
  std::string _reader_ref(const Json& root = nullptr, const Json& ws = nullptr, const Json& agent = nullptr) const {
    return corpus._reader_ref(root, ws, agent);
  }
  LoadedEntries _load_all(const std::string& root, const std::string& reader_ref, bool fresh = false) {
    return corpus._load_all(root, reader_ref, fresh);
  }
  std::optional<std::string> _find_dir(const std::string& root, const Json& ws, const std::string& entry_id) const {
    return corpus._find_dir(root, ws, entry_id);
  }
  EntryVectors _entry_vectors(const Embedder& embedder, std::span<const Entry> entries) {
    return corpus._entry_vectors(embedder, entries);
  }
  SimilarityMap _bulk_sims(Vector qv, std::span<const Entry> entries, const EntryVectors& vecs) {
    return corpus._bulk_sims(qv, entries, vecs);
  }
  double _similarity(std::string_view a, std::string_view b) { return corpus._similarity(a, b); }
  scoring::RankedEntries _rank_fast(std::span<const Entry> entries, const SimilarityMap& sem,
                                    const OptNow& now = std::nullopt) {
    return corpus._rank_fast(entries, sem, now);
  }
  std::string _injected_path(const std::string& root) const { return corpus._injected_path(root); }
  void _record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids) {
    corpus._record_injected(root, ws, injected_ids);
  }
  std::vector<std::string> _recent_injected(const std::string& root, const Json& ws,
                                            double max_age_min = RECENT_INJECTED_MAX_AGE_MIN) {
    return corpus._recent_injected(root, ws, max_age_min);
  }
  void _record_uses(std::span<const Entry> entries, const std::vector<Json>& injected_ids) {
    corpus._record_uses(entries, injected_ids);
  }

  // Retrieval (retrieval/retrieval.h).
  std::string retrieve(const Json& ws, const std::string& root, const std::string& query,
                       const RetrieveOptions& opts = {}) {
    return retrieval.retrieve(ws, root, query, opts);
  }
  QueryCandidates _candidates_for_query(const Json& ws, const std::string& root, const std::string& query,
                                        const OptNow& now = std::nullopt, const Json& agent = nullptr) {
    return retrieval._candidates_for_query(ws, root, query, now, agent);
  }
  RelatedIds _graph_related_ids(const std::string& root, const std::string& reader_ref, const std::string& query) {
    return retrieval._graph_related_ids(root, reader_ref, query);
  }
  SimilarityMap& _assoc_boost(const std::string& root, const std::string& reader_ref, SimilarityMap& sem) {
    return retrieval._assoc_boost(root, reader_ref, sem);
  }
  static std::set<std::string> _missing_query_ids(const std::string& query, const std::string& ctx) {
    return Retrieval::_missing_query_ids(query, ctx);
  }
  std::string retrieve_iter(const Json& ws, const std::string& root, const std::string& query,
                            const RetrieveIterOptions& opts = {}) {
    return retrieval.retrieve_iter(ws, root, query, opts);
  }
  std::vector<std::string> _deep_followups(const std::string& query, const std::vector<const Json*>& top_entries) {
    return retrieval._deep_followups(query, top_entries);
  }
  Json deep_recall(const Json& ws, const std::string& root, const std::string& query,
                   const DeepRecallOptions& opts = {}) {
    return retrieval.deep_recall(ws, root, query, opts);
  }
  Json ask(const Json& ws, const std::string& root, const std::string& question, const AskOptions& opts = {}) {
    return retrieval.ask(ws, root, question, opts);
  }

  // Ingestion and reconciliation (ingest/ingest.h).
  Json ingest_candidates(const std::string& ws, const std::string& root, const std::vector<Record>& candidates,
                         const OptNow& now = std::nullopt, std::string_view scope = "channel") {
    return ingest.ingest_candidates(ws, root, candidates, now, scope);
  }
  Json _ingest_into(const std::string& mem_dir, const std::vector<Record>& candidates, const OptNow& now = std::nullopt) {
    return ingest._ingest_into(mem_dir, candidates, now);
  }
  static bool _episodic_recurrence(const Json& cand, const Json& entry, const OptNow& now = std::nullopt) {
    return Ingest::_episodic_recurrence(cand, entry, now);
  }
  ReconcileResult _reconcile_candidates(const std::string& ws, const std::string& root,
                                        const std::vector<Record>& candidates) {
    return ingest._reconcile_candidates(ws, root, candidates);
  }
  int _derive_event_edges(const std::string& mem_dir) { return ingest._derive_event_edges(mem_dir); }

  // Extraction (extract/extract.h).
  ExtractOutcome extract(const std::string& ws, const std::string& root, ExtractOptions opts = {}) {
    return extraction.extract(ws, root, std::move(opts));
  }
  void capture_events(const std::string& ws, const std::string& root, const ExtractOptions& opts) {
    extraction.capture_events(ws, root, opts);
  }
  int ingest_events(const std::string& mem_dir, const std::string& transcript) {
    return extraction.ingest_events(mem_dir, transcript);
  }
  ExtractOutcome extract_captured(const std::string& ws, const std::string& root, ExtractOptions opts) {
    return extraction.extract_captured(ws, root, std::move(opts));
  }
  TranscriptExtraction _extract_transcript(const std::string& transcript, const OptNow& context_date = std::nullopt) {
    return extraction._extract_transcript(transcript, context_date);
  }
  int _auto_outcome_feedback(const std::string& ws, const std::string& root, const std::string& transcript) {
    return extraction.outcome_feedback(ws, root, transcript);
  }

  // Curation (curation/curation.h).
  std::optional<std::string> _resolve_id(const std::string& root, const Json& ws, const Json& entry_id) {
    return curation._resolve_id(root, ws, entry_id);
  }
  Json list_entries(const Json& ws, const std::string& root, const Json& scope = nullptr, const Json& agent = nullptr) {
    return curation.list_entries(ws, root, scope, agent);
  }
  Json all_memory(const std::string& root) { return curation.all_memory(root); }
  std::string list_entries_text(const Json& ws, const std::string& root, const Json& scope = nullptr,
                                const Json& agent = nullptr) {
    return curation.list_entries_text(ws, root, scope, agent);
  }
  std::string all_memory_text(const std::string& root) { return curation.all_memory_text(root); }
  Json channel_refs(const std::string& root) { return curation.channel_refs(root); }
  static std::vector<std::size_t> _apply_search_filters(std::span<const Entry> entries, const SearchFilters& filters) {
    return Curation::_apply_search_filters(entries, filters);
  }
  Json search(const Json& ws, const std::string& root, const std::string& query, const SearchOptions& opts = {}) {
    return curation.search(ws, root, query, opts);
  }
  Json remember(const std::string& ws, const std::string& root, const RememberFact& fact) {
    return curation.remember(ws, root, fact);
  }
  Json pin(const Json& ws, const std::string& root, const Json& entry_id, bool value = true) {
    return curation.pin(ws, root, entry_id, value);
  }
  bool forget(const Json& ws, const std::string& root, const Json& entry_id) {
    return curation.forget(ws, root, entry_id);
  }
  Json feedback(const Json& ws, const std::string& root, const Json& entry_id, const Json& verdict) {
    return curation.feedback(ws, root, entry_id, verdict);
  }
  bool erase(const Json& ws, const std::string& root, const std::string& entry_id) {
    return curation.erase(ws, root, entry_id);
  }
  Json stats(const std::string& root, long long days = STATS_DAYS) { return curation.stats(root, days); }
  bool upsert(const std::string& mem_dir, const Json& entry) { return curation.upsert(mem_dir, entry); }

  // Read tools (_recall_ops): each passes the engine, as the tools see it,
  // and its arguments to the tool of the same name.
  Json briefing(const Json& ws, const std::string& root, const recall_ops::BriefingOptions& opts = {}) {
    return recall_ops::briefing(tools, ws, root, opts);
  }
  Json get_entry(const Json& ws, const std::string& root, const Json& entry_id) {
    return recall_ops::get_entry(tools, ws, root, entry_id);
  }
  Json revise(const Json& ws, const std::string& root, const Json& entry_id, const Json& text,
              const recall_ops::ReviseOptions& opts = {}) {
    return recall_ops::revise(tools, ws, root, entry_id, text, opts);
  }
  Json recap(const Json& ws, const std::string& root, const recall_ops::RecapOptions& opts = {}) {
    return recall_ops::recap(tools, ws, root, opts);
  }
  Json related(const Json& ws, const std::string& root, const std::string& query,
               const recall_ops::RelatedOptions& opts = {}) {
    return recall_ops::related(tools, ws, root, query, opts);
  }
  Json subject_history(const Json& ws, const std::string& root, const Json& subject, const Json& agent = nullptr) {
    return recall_ops::subject_history(tools, ws, root, subject, agent);
  }
  Json file_brief(const Json& ws, const std::string& root, const Json& path, const Json& agent = nullptr) {
    return recall_ops::file_brief(tools, ws, root, path, agent);
  }
  Json timeline(const Json& ws, const std::string& root, const recall_ops::TimelineOptions& opts = {}) {
    return recall_ops::timeline(tools, ws, root, opts);
  }
  static Json _public_entry(const Json& e) { return recall_ops::public_entry(e); }

  // Backfill of past sessions (backfill/backfill.h).
  Json backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, bool force = false) {
    return backfill.backfill_enqueue(ws, root, path, session_id, force);
  }
  Json backfill_status() { return backfill.backfill_status(); }
  std::optional<std::string> capture_refusal() { return ModelPool::capture_refusal(); }
  Json session_coverage(const std::string& mem_dir) { return recall_daemon::session_coverage(mem_dir); }
  void record_live_coverage(const std::string& mem_dir, const std::string& path, std::int64_t turn_bytes) {
    recall_daemon::record_live_coverage(mem_dir, path, turn_bytes);
  }
  Json backfill_pause(const std::string& session_id) { return backfill.backfill_pause(session_id); }
  Json backfill_session(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, const BackfillSessionOptions& opts = {}) {
    return backfill.backfill_session(ws, root, path, session_id, opts);
  }

  // Consolidation, insights and the core block (consolidation/consolidation.h).
  Json consolidate_all(const OptNow& now = std::nullopt) { return consolidation.consolidate_all(now); }
  Json consolidate(const std::string& ws, const std::string& root, const OptNow& now = std::nullopt) {
    return consolidation.consolidate(ws, root, now);
  }
  Json _consolidate_dir(const std::string& mem_dir, const OptNow& now = std::nullopt, bool force = false) {
    return consolidation._consolidate_dir(mem_dir, now, force);
  }
  void _reflect_core(const std::string& mem_dir, const entry_vault::Records& cur) {
    consolidation._reflect_core(mem_dir, cur);
  }
  long long _synthesize_insights(const std::string& mem_dir, const entry_vault::Records& cur) {
    return consolidation._synthesize_insights(mem_dir, cur);
  }
  void _flush_warm_reflection() { consolidation._flush_warm_reflection(); }
  bool edit_core(const std::string& ws, const std::string& root, const Json& text,
                 const std::string& scope = "channel") {
    return consolidation.edit_core(ws, root, text, scope);
  }
};

}  // namespace tamberlow::recall_daemon
