// MemoryEngine: the daemon's one engine object, and the facade the daemon
// shell (daemon/: the op handlers of the router, the background loops, the
// status and the connections) calls. It holds what the shell calls and
// nothing more: each method forwards to the component that does the work,
// under the name the op or the loop knows it by. A component's other
// operations stay its own; tests and benchmarks reach them through
// for_tests().
//
// The components each do one job. Each gets references to the components
// below it and never calls upward, except through two seams that the engine
// binds to their targets: the model pool's before_unforced_extractor_stop
// (consolidation's warm reflection flush) and extraction's revise (the read
// tools' revise, which takes the whole engine). A seam left empty (as tests
// may leave it) is skipped by its caller.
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
// An operation joins this facade when the shell comes to call it. Optional
// arguments travel in small option structs whose fields carry the parameter
// names.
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamberlow::recall_daemon {

// The models folder an engine is built with: `models_dir` when non-empty,
// else TAMBERLOW_MEMORY_MODELS, else "".
std::string resolve_models_dir(const std::optional<std::string>& models_dir);

// The components of an engine, bottom up (construction order), each bound
// to the ones below it.
struct EngineComponents {
  explicit EngineComponents(const std::optional<std::string>& models_dir);
  EngineComponents(const EngineComponents&) = delete;
  EngineComponents& operator=(const EngineComponents&) = delete;

  EngineState state;  // state.models_dir: the models folder the engine was built with
  ModelPool models;
  Corpus corpus;
  Retrieval retrieval;
  Ingest ingest;
  Extract extraction;
  Curation curation;
  Consolidation consolidation;
  BackfillQueue backfill;
  ToolsEngine tools;
};

class MemoryEngine {
 public:
  // Sets up the state, binds the seams, and nothing else: no file is read,
  // no thread or process is started. Cannot fail.
  explicit MemoryEngine(const std::optional<std::string>& models_dir = std::nullopt);
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  // For tests and benchmarks only: the components themselves, to look
  // inside them, bind their model callables, or call what the shell never
  // does. The shell calls the methods below.
  EngineComponents& for_tests() { return c_; }
  const EngineComponents& for_tests() const { return c_; }

  // --- Projects seen (engine_state.h) ------------------------------------------

  // Registers a project root a request named; the consolidation loop passes
  // over every root registered.
  void add_seen_root(const std::string& root) { c_.state.add_seen_root(root); }
  // Whether any request has named a project root yet.
  bool has_seen_roots() { return !c_.state._seen_roots.snapshot().empty(); }
  // The extractor-failure count the latest extraction left.
  int last_extract_failed() { return c_.state._last_extract_failed.load(); }

  // --- Model servers (models/model_pool.h) -------------------------------------

  bool has_embedder(bool observe = false) { return c_.models.has_embedder(observe); }
  bool has_reranker(bool observe = false) { return c_.models.has_reranker(observe); }
  Embedder _ensure_embedder(bool observe = false) { return c_.models._ensure_embedder(observe); }
  Reranker _ensure_reranker(bool observe = false) { return c_.models._ensure_reranker(observe); }
  void _unload_models_if_idle() { c_.models._unload_models_if_idle(); }
  void _unload_extractor_if_idle(double idle_sec, bool force = false) {
    c_.models._unload_extractor_if_idle(idle_sec, force);
  }
  // The record of a role's server, read as one whole value without the
  // role's lock; nullopt when none is started or starting.
  std::optional<ModelRecord> model_record(ModelRole role) { return c_.models.slot(role).snapshot(); }
  std::optional<std::string> capture_refusal() { return ModelPool::capture_refusal(); }
  // Whether a started extractor server is held (read as one whole value,
  // without the extractor lock, which a start holds for minutes).
  bool extractor_held() { return c_.models._extractor.snapshot().has_value(); }
  // Why a role does not serve, and the hint of a models-offline reply; both
  // only look.
  std::string why_not_serving(ModelRole role) { return c_.models.why_not_serving(role); }
  std::string offline_hint() { return c_.models.offline_hint(); }
  std::optional<std::string> embedder_unusable() { return c_.models.embedder_unusable(); }
  bool url_check_due() { return c_.models.url_check_due(); }
  // Why the extractor can extract nothing at all (too small a context for
  // the extraction prompt), nullopt while nothing says so.
  std::optional<std::string> extractor_unfit() { return c_.models.extractor_unfit(); }
  // Checks the extractor named by URL again while it is loading its model;
  // true while it still is.
  bool recheck_loading_extractor() { return c_.models.recheck_loading_extractor(); }

  // --- Entries and their reads (corpus/corpus.h) -------------------------------

  // Reads of a directory's log or a root's graph begun so far, and folds of
  // an older build's use and co-use lines ended, by any request: a count
  // that moved during a request (or the work after its reply) means a store
  // was parsed. A log that only gained the last prompt's use lines is
  // brought up to date without a parse and does not count, or every prompt
  // would hand the heap back and fault it in again on the next.
  std::size_t store_loads() {
    return c_.corpus._entries_reads.load() + c_.corpus._graph_reads.load() + c_.corpus._old_traces_folds.load();
  }
  // Reads into the caches what the first retrieval of `root` would read,
  // writing nothing (Corpus::_prepare); false when there was nothing to
  // read. Store errors propagate.
  bool prepare(const std::string& root) {
    const std::string reader = c_.corpus._reader_ref(Json(root));
    if (c_.corpus._loaded(root, reader)) return false;
    c_.corpus._prepare(root, reader);
    return true;
  }
  // Whether the entries of every memory folder `root` reads are in the
  // caches already. Store errors propagate.
  bool loaded(const std::string& root) { return c_.corpus._loaded(root, c_.corpus._reader_ref(Json(root))); }
  // The makings of missing vectors that go on beside the requests that
  // began them.
  std::vector<VectorMaking::Progress> vectors_under_way() { return c_.corpus._vector_makers.under_way(); }
  // Called on a making's own thread once it ended and let go of what it
  // made; bound before the first request.
  void on_vector_making_ended(std::function<void()> hook) { c_.corpus._vector_makers.on_ended(std::move(hook)); }
  // The daemon's stop: the makings take no further call, end with those
  // under way and keep what those made (VectorMakers::stop_all); then up
  // to `seconds` for their threads to end.
  void stop_vector_making() { c_.corpus._vector_makers.stop_all(); }
  bool join_vector_making(double seconds) { return c_.corpus._vector_makers.join_all(seconds); }

  // --- Retrieval (retrieval/retrieval.h) ---------------------------------------

  std::string retrieve(const Json& ws, const std::string& root, const std::string& query,
                       const RetrieveOptions& opts = {}) {
    return c_.retrieval.retrieve(ws, root, query, opts);
  }
  std::string retrieve_iter(const Json& ws, const std::string& root, const std::string& query,
                            const RetrieveIterOptions& opts = {}) {
    return c_.retrieval.retrieve_iter(ws, root, query, opts);
  }
  Json ask(const Json& ws, const std::string& root, const std::string& question, const AskOptions& opts = {}) {
    return c_.retrieval.ask(ws, root, question, opts);
  }
  std::string ledger_causal_digest(const std::string& mem_dir, const std::string& query) {
    return c_.retrieval._ledger_causal_digest(mem_dir, query);
  }

  // --- Capture (extract/extract.h) ---------------------------------------------

  void capture_events(const std::string& ws, const std::string& root, const ExtractOptions& opts) {
    c_.extraction.capture_events(ws, root, opts);
  }
  ExtractOutcome extract_captured(const std::string& ws, const std::string& root, ExtractOptions opts) {
    return c_.extraction.extract_captured(ws, root, std::move(opts));
  }
  int ingest_events(const std::string& mem_dir, const std::string& transcript) {
    return c_.extraction.ingest_events(mem_dir, transcript);
  }

  // --- Curation (curation/curation.h) ------------------------------------------

  Json list_entries(const Json& ws, const std::string& root, const Json& scope = nullptr, const Json& agent = nullptr) {
    return c_.curation.list_entries(ws, root, scope, agent);
  }
  std::string list_entries_text(const Json& ws, const std::string& root, const Json& scope = nullptr,
                                const Json& agent = nullptr) {
    return c_.curation.list_entries_text(ws, root, scope, agent);
  }
  Json all_memory(const std::string& root) { return c_.curation.all_memory(root); }
  std::string all_memory_text(const std::string& root) { return c_.curation.all_memory_text(root); }
  Json channel_refs(const std::string& root) { return c_.curation.channel_refs(root); }
  Json search(const Json& ws, const std::string& root, const std::string& query, const SearchOptions& opts = {}) {
    return c_.curation.search(ws, root, query, opts);
  }
  Json remember(const std::string& ws, const std::string& root, const RememberFact& fact) {
    return c_.curation.remember(ws, root, fact);
  }
  Json pin(const Json& ws, const std::string& root, const Json& entry_id, bool value = true) {
    return c_.curation.pin(ws, root, entry_id, value);
  }
  bool forget(const Json& ws, const std::string& root, const Json& entry_id) {
    return c_.curation.forget(ws, root, entry_id);
  }
  Json feedback(const Json& ws, const std::string& root, const Json& entry_id, const Json& verdict) {
    return c_.curation.feedback(ws, root, entry_id, verdict);
  }
  Erased erase(const Json& ws, const std::string& root, const std::string& entry_id) {
    return c_.curation.erase(ws, root, entry_id);
  }
  bool upsert(const std::string& mem_dir, const Json& entry) { return c_.curation.upsert(mem_dir, entry); }
  Json stats(const std::string& root, long long days = STATS_DAYS) { return c_.curation.stats(root, days); }

  // --- Read tools (_recall_ops) ------------------------------------------------
  // Each passes the engine, as the tools see it, and its arguments to the
  // tool of the same name.

  Json briefing(const Json& ws, const std::string& root, const recall_ops::BriefingOptions& opts = {}) {
    return recall_ops::briefing(c_.tools, ws, root, opts);
  }
  Json get_entry(const Json& ws, const std::string& root, const Json& entry_id) {
    return recall_ops::get_entry(c_.tools, ws, root, entry_id);
  }
  Json revise(const Json& ws, const std::string& root, const Json& entry_id, const Json& text,
              const recall_ops::ReviseOptions& opts = {}) {
    return recall_ops::revise(c_.tools, ws, root, entry_id, text, opts);
  }
  Json recap(const Json& ws, const std::string& root, const recall_ops::RecapOptions& opts = {}) {
    return recall_ops::recap(c_.tools, ws, root, opts);
  }
  Json related(const Json& ws, const std::string& root, const std::string& query,
               const recall_ops::RelatedOptions& opts = {}) {
    return recall_ops::related(c_.tools, ws, root, query, opts);
  }
  Json subject_history(const Json& ws, const std::string& root, const Json& subject, const Json& agent = nullptr) {
    return recall_ops::subject_history(c_.tools, ws, root, subject, agent);
  }
  Json file_brief(const Json& ws, const std::string& root, const Json& path, const Json& agent = nullptr) {
    return recall_ops::file_brief(c_.tools, ws, root, path, agent);
  }
  Json timeline(const Json& ws, const std::string& root, const recall_ops::TimelineOptions& opts = {}) {
    return recall_ops::timeline(c_.tools, ws, root, opts);
  }

  // --- Past sessions (backfill/backfill.h, backfill/coverage.h) ----------------

  Json backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, bool force = false) {
    return c_.backfill.backfill_enqueue(ws, root, path, session_id, force);
  }
  Json backfill_status() { return c_.backfill.backfill_status(); }
  Json backfill_pause(const std::string& session_id) { return c_.backfill.backfill_pause(session_id); }
  Json session_coverage(const std::string& mem_dir) { return recall_daemon::session_coverage(mem_dir); }
  void record_live_coverage(const std::string& mem_dir, const std::string& path, std::int64_t turn_bytes) {
    recall_daemon::record_live_coverage(mem_dir, path, turn_bytes);
  }

  // --- Consolidation and the core block (consolidation/consolidation.h) --------

  Json consolidate_all(const OptNow& now = std::nullopt) { return c_.consolidation.consolidate_all(now); }
  Json consolidate(const std::string& ws, const std::string& root, const OptNow& now = std::nullopt) {
    return c_.consolidation.consolidate(ws, root, now);
  }
  bool edit_core(const std::string& ws, const std::string& root, const Json& text,
                 const std::string& scope = "channel", std::string* why = nullptr) {
    return c_.consolidation.edit_core(ws, root, text, scope, why);
  }

 private:
  EngineComponents c_;
};

}  // namespace tamberlow::recall_daemon
