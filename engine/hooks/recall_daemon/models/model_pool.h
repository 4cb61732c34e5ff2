// The model pool: the local model servers of the four roles (embed, rerank,
// extractor, reader), their look-ups, starts, health checks, back-offs and
// free-memory gating, idle unloading and eviction, and the extractor
// completions. It sits at the bottom of the engine: it calls no other
// component, and reaches upward only through before_unforced_extractor_stop.
//
// Embed and rerank servers are looked up before every embedding and
// reranking (lookup.cc): the common case costs a clock read and one record
// read, a start runs on a detached thread and no caller waits for it. The
// extractor (extractor.cc) and the reader start synchronously under
// _extractor_lock (reader.cc). unload.cc stops idle servers and evicts one
// idle server of a less important role when the free-memory gate refuses a
// start. The ask operation (retrieval) marks the reader busy through
// ReaderCompletion while a completion runs.
#pragma once

#include "engine/base/files.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/prompt_fit.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/models/watched_proc.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

enum class ModelRole { kEmbed, kRerank, kExtractor, kReader };
inline constexpr std::array<ModelRole, 4> kModelRoles{ModelRole::kEmbed, ModelRole::kRerank, ModelRole::kExtractor,
                                                      ModelRole::kReader};

// "embed", "rerank", "extractor", "reader": the key of the model table, the
// role word of log lines and the role argument of the free-memory gate.
std::string_view role_name(ModelRole role);
std::optional<ModelRole> role_from_name(std::string_view name);

// The files a server start runs: the program and the model file, each with
// its stamp then (nullopt when it could not be examined). A stamp holds the
// inode, size, modification and change times, so a file replaced,
// rewritten or given another mode stamps otherwise.
struct StartFiles {
  std::string program;
  std::optional<base::FileStamp> program_stamp;
  std::string model;
  std::optional<base::FileStamp> model_stamp;
  bool operator==(const StartFiles&) const = default;
};

// The model table's record of one role. Every key is absent (nullopt) until
// first written; a key written as null holds an engaged optional of an empty
// value (a null `proc`, an empty `url`). A missing `next` or `hnext` counts as
// 0.0.
struct ModelRecord {
  std::optional<RecordProc> proc;          // the server the engine started
  std::optional<std::string> url;          // its base URL
  std::optional<double> last_use;          // monotonic, last non-observing look-up
  std::optional<bool> ok;                  // last health check of an environment URL
  // Health checks of an environment URL in a row that got no answer (0
  // once one answers, healthy or loading): the wait to the next grows with
  // them.
  std::optional<int> url_failures;
  // The server named by URL answered its last check, or (the extractor's)
  // its last call, that it is loading its model: it is warming, and
  // checked again within seconds.
  std::optional<bool> url_loading;
  // The HTTP error status the last health check of an environment URL got
  // (0 when it got no answer): a server answers there, though not as one
  // of ours would.
  std::optional<int> url_status;
  std::optional<double> next;              // no new attempt before this (monotonic)
  std::optional<double> hnext;             // next health check of a started server
  std::optional<bool> loading;             // a start thread runs for the role
  std::optional<std::string> gate_reason;  // the gate's last refusal, "" once allowed
  std::optional<std::string> start_error;  // how the last start failed, "" once one succeeded
  // The files of that failed start as they were then: once either changed
  // (made runnable, replaced) the failure says nothing of a start now, and
  // neither it nor its back-off holds the next one.
  std::optional<StartFiles> failed_start;
  // The extractor named by URL: why its last completion got no answer, ""
  // once one answered.
  std::optional<std::string> call_error;
  // What was last logged of why the role's set-up keeps it from starting,
  // "" once the set-up is fine: each problem is logged once, not at every
  // look-up.
  std::optional<std::string> told;

  // The started server, when it is still running.
  bool proc_running() const { return proc && *proc && (*proc)->running(); }
  // The record holds a process, running or not.
  bool holds_proc() const { return proc && *proc; }
};

// A role's slot in the fixed model table: nullopt until the first look-up of
// the role creates an empty record (observe mode too). Read and written as a
// whole under the slot's own leaf mutex.
using ModelSlot = base::Guarded<std::optional<ModelRecord>>;

// Callables the rest of the engine uses without knowing where the servers
// are. An Embedder returns one vector per text (an empty one for a text
// the server refused on its own, or did not reach when it stopped
// answering part way), or nullopt when the server could not be reached or
// answered something unusable. A Reranker scores
// (query, document) pairs from 1.0 (best) to 0.0 (worst), empty when the
// pairs were not scored. Each is bound to the server found when it was
// looked up and to its pool (a failed call marks the server suspect), and
// may be called from any thread while the pool lives.
using Embedding = std::vector<float>;
using Embedder = std::function<std::optional<std::vector<Embedding>>(const std::vector<std::string>& texts)>;
using Reranker = std::function<std::vector<double>(const std::vector<std::pair<std::string, std::string>>& pairs)>;

// How bulk embedding (the vectors of many memories) goes to an embed
// server: at the pace the server has shown so far (model_runtime's call
// gate), read anew before each call, so that calls grow as it shows more.
struct EmbedPace {
  std::string url;  // "": an override or no server, which take any amount
  // The bytes of text the next call should carry: about a second's work
  // there (any amount without a server).
  std::size_t call_bytes() const;
  // The calls that may be under way at once: the server's slots less one
  // kept for prompts, at least one.
  std::size_t lanes() const;
};

// Optional arguments of _extractor_complete.
struct ExtractorCompleteOptions {
  std::optional<double> timeout;        // seconds; nullopt: EXTRACT_TIMEOUT_SEC; 0 fails at once
  std::optional<long long> max_tokens;  // nullopt or 0: 800
  // What the prompt is for, in the log line of one the extractor cannot
  // take ("extraction", "the core reflection").
  std::string_view task = "a completion";
  // The prompt's parts that are never cut, with this answer, are the least
  // the task needs: an extractor that cannot hold them cannot do the task
  // at all, which ModelPool::extractor_unfit says until a prompt of such a
  // call fits again.
  bool required = false;
};

class ModelPool {
 public:
  ModelPool() = default;
  // The daemon never destroys its pool; tests do, and this waits for the
  // start threads still running so none outlives the pool.
  ~ModelPool();
  ModelPool(const ModelPool&) = delete;
  ModelPool& operator=(const ModelPool&) = delete;

  ModelSlot& slot(ModelRole role) { return _models[static_cast<std::size_t>(role)]; }

  // --- Embed and rerank servers --------------------------------------------

  // The base URL of a server that can serve `role` ("embed" or "rerank")
  // now, or nullopt. `url_env` names the variable of an already running
  // server (only health-checked, on a schedule), `gguf_env` the variable of
  // the role's model file, `args` the role's own server arguments. Never
  // waits for a start: the look-up that launches one answers nullopt. With
  // `observe` it only reports: no health check, gate, start or write beyond
  // creating the role's empty record.
  std::optional<std::string> _model_url(ModelRole role, const char* url_env, const char* gguf_env,
                                        const std::vector<std::string>& args, bool observe = false);

  // --- Embedder and reranker --------------------------------------------------

  // The override slot when set, else an Embedder bound to the embed server
  // found now, else an empty function.
  Embedder _ensure_embedder(bool observe = false);
  // Which model the embedder's vectors come from (embedding_cache's
  // model_name): "url:" + the embed URL for a server somebody else runs,
  // with the model its /props names and the width of its vectors as far
  // as it has said them; "file:" + the model file, its size and
  // modification time for the server this pool starts; "" when an
  // override is set or no model is configured. Vector caches record it,
  // so vectors of two models are never compared.
  std::string embed_identity();
  // How bulk work goes to the embed server found now (EmbedPace).
  EmbedPace embed_pace();
  // The tokens of text one input may hold at the embed server found now, as
  // far as it has shown it takes them and as far as its settings or a
  // guess allow (model_runtime::embed_room); nothing for an override or no
  // server.
  model_runtime::EmbedRoom embed_room();
  // The same for the reranker.
  Reranker _ensure_reranker(bool observe = false);
  bool has_embedder(bool observe = false) { return static_cast<bool>(_ensure_embedder(observe)); }
  // An embedder is configured, serving or not: the override slot, an embed
  // server URL, or a server program and an embed model file named (the
  // status's "dormant" counts the same ones). Without one, nothing the
  // daemon compares by words is compared by vectors later.
  bool embed_configured();
  // Whether a server named by URL is due to be asked now, so that what the
  // status says of it follows what it answers within a second or two:
  // one loading its model whose next check has come (the extractor's
  // too), or an embed or rerank server whose last check got no answer at
  // all (nothing listened there: not started yet, or away for a restart)
  // and whose port now accepts a connection: its next check is then due
  // at once, however long its back-off. The caller looks the roles up
  // again when true. For the daemon's warm-up loop, every kPortWatchSec.
  bool url_check_due();
  // A call to the role's server at `url` failed (a time-out included): its
  // health check is brought forward to the next look-up, so a hung server is
  // found out by a 1 s probe instead of stalling every call for its full
  // time-out until the next scheduled check.
  void _suspect(ModelRole role, const std::string& url);
  bool has_reranker(bool observe = false) { return static_cast<bool>(_ensure_reranker(observe)); }

  // --- Why a role does not serve ------------------------------------------------

  // Why `role` does not serve now, in one sentence that ends with what to
  // do, or "" when nothing is known to stand in its way (it serves, or
  // nobody asked for it yet, or an override serves it): its set-up
  // (role_problems.h), a server that is
  // starting or did not start, a server URL that does not answer (for the
  // extractor's, one whose last call got no answer), a rerank server that
  // waits for the embed server. Only looks, like the observe
  // mode of the look-ups; free-memory refusals are left to the status's
  // "gated".
  std::string why_not_serving(ModelRole role);
  // The hint of a models-offline reply: why no embed model serves, or that
  // the one that serves gave no vectors.
  std::string offline_hint();
  // The sentence for the embed server found now when it answers but gave
  // no usable vector for the last texts it was asked (model_runtime's
  // embed_faults.h): it serves no ranking until it gives one. nullopt
  // otherwise. Only looks.
  std::optional<std::string> embedder_unusable();

  // --- Extractor ---------------------------------------------------------------

  // The extractor's base URL: TAMBERLOW_LLM_URL when set, else the server
  // this engine started, else (with `spawn`) a server started now, holding
  // _extractor_lock for the whole start; a failed start is logged and backs
  // further starts off for 120 s, unless its program or model file changes
  // meanwhile. With `hold` and a URL returned the
  // caller owns one hold, which keeps the server from being stopped until
  // _extractor_complete releases it.
  std::optional<std::string> _extractor_url(bool spawn, bool hold = false);
  // True when the extractor can serve now without a start; never waits for
  // a start under way (false meanwhile).
  bool _extractor_warm();
  // Why work that needs the extractor (a backfill) cannot be taken on now,
  // nullopt when it can: no capture model (neither TAMBERLOW_LLM_URL nor a
  // server program and an extractor model file that exist), or the
  // free-memory gate's refusal of the extractor. Any failure of the gate
  // itself (no model file named, one that cannot be read) lets it through.
  // Starts nothing.
  static std::optional<std::string> capture_refusal();
  // An extractor is configured, there or not: TAMBERLOW_LLM_URL, or a
  // server program and an extractor model file named (the status's
  // "extractor"). Without one no turn is meant to be extracted.
  static bool extractor_configured();
  // One chat completion on the extractor under a hold, released on every
  // path (also when the completion throws). The prompt is fit to the
  // server's context with room for the answer (prompt_fit.h: its fixed
  // parts whole, its cuttable ones cut to fit; a slot of the server the
  // pool starts has kExtractorCtxPerSlot tokens). nullopt when no server is
  // available or the completion failed, and at once, asking nothing and
  // learning nothing, once this thread's request deadline
  // (model_runtime::RequestDeadline) has passed. A prompt that cannot be made to
  // fit is said in the log once for each server and task, with the
  // server's words and the context it needs. For an extractor named by URL
  // the outcome is kept: a call that got no answer makes why_not_serving
  // say the URL and why, and the log says it once, until a call answers
  // again.
  std::optional<std::string> _extractor_complete(const model_runtime::PromptParts& prompt, bool spawn,
                                                 const ExtractorCompleteOptions& opts = {});
  // A prompt of fixed text only.
  std::optional<std::string> _extractor_complete(const std::string& prompt, bool spawn,
                                                 const ExtractorCompleteOptions& opts = {});
  // `window` in pieces that each fit the extractor's context after `head`
  // with an answer of `max_tokens` (model_runtime::split_to_fit); the
  // window alone when it fits, or when no extractor can be had (with
  // `spawn` one may be started).
  std::vector<std::string> _extractor_windows(const std::string& head, const std::string& window,
                                              long long max_tokens, bool spawn);

  // Why the extractor can do no extraction at all: its context cannot hold
  // the extraction prompt's instructions with its answer (a completion of
  // ExtractorCompleteOptions::required found so), in one sentence with the
  // context a slot needs; nullopt while nothing says so, again once such a
  // completion fits, and once what was learnt of that server's sizes is
  // forgotten (model_runtime::sizes_generation: it was started again, or
  // names other settings). Only looks.
  std::optional<std::string> extractor_unfit();

  // The extractor named by TAMBERLOW_LLM_URL whose last call found it
  // loading its model: its health is checked when due (every
  // kEnvLoadingRecheckSec), and once it serves, the failure of that call is
  // forgotten. True while it is still loading (or the check could not
  // tell); false when no such server waits. The daemon's warm-up loop
  // calls it, so the status says it serves within seconds of it serving.
  bool recheck_loading_extractor();

  // --- Reader -------------------------------------------------------------------

  // The reader's base URL: the server this engine started while it runs,
  // else one started now (synchronously, holding _extractor_lock for the
  // whole start) from TAMBERLOW_LLM_BIN and reader_setup::reader_gguf(),
  // both of which must exist. nullopt when either is missing, the
  // free-memory gate refuses (its reason is logged at every refusal; nothing
  // is evicted for the reader) or the start fails; nothing is logged for a
  // start. Stamps _reader_last_use first, so a reader just looked up is not
  // unloaded before its completion begins.
  std::optional<std::string> _reader_url();

  // --- Idle unloading and eviction ----------------------------------------------

  // Stops the reader when it is live, not busy and unused for its idle span.
  void _unload_models_if_idle();
  // Stops the least recently used idle server of a role less important than
  // `requester` (the embed server never); true when one was chosen.
  bool _evict_idle_lru(std::string_view requester);
  // Stops the extractor when it is idle for `idle_sec` (equal counts) and no
  // completion holds it, after the warm reflection; `force` stops it at
  // once, silently and without the reflection.
  void _unload_extractor_if_idle(double idle_sec, bool force = false);

  // Blocks until no embed or rerank start thread runs (tests; the
  // destructor).
  void wait_for_starts();

  // --- State ---------------------------------------------------------------------

  // Override slots: when set, returned as the embedder or reranker without
  // any model server. Empty in the daemon.
  base::Guarded<Embedder> _embedder;
  base::Guarded<Reranker> _reranker;

  // The model table, one slot per role in the order of kModelRoles. The
  // "extractor" record holds only `gate_reason`, `start_error`, `call_error`,
  // `url_loading` with its `next` check, and `told`;
  // the reader's only `told`.
  std::array<ModelSlot, 4> _models;
  // Serialises the decision to start an embed or rerank server and the
  // writing of the start's outcome into the role's record.
  EngineLock _models_lock{EngineLockId::kModels};

  // The extractor and reader servers. Changed only under _extractor_lock
  // (which is also held across their starts); eviction reads them without
  // it, one whole value at a time.
  base::Guarded<std::optional<model_runtime::LlmServerHandle>> _extractor;
  base::Guarded<std::optional<model_runtime::LlmServerHandle>> _reader;
  // Last hand-out or release of the extractor (monotonic seconds).
  std::atomic<double> _extractor_last_use{0.0};
  // No extractor start before this (monotonic): set after a failed start.
  std::atomic<double> _extractor_next{0.0};
  EngineLock _extractor_lock{EngineLockId::kExtractor};

  // The last start of an embed or rerank server, when it failed: the role,
  // the program it ran (TAMBERLOW_LLM_BIN) and that file's stamp then, how
  // it failed, and when (monotonic). The extractor starts the same
  // program, so while such a failure is recent and the program unchanged
  // the status says the extractor cannot start either. A start that
  // succeeds forgets it.
  struct ProgramFailure {
    ModelRole role = ModelRole::kEmbed;
    std::string program;
    std::optional<base::FileStamp> stamp;
    std::string error;
    double at = 0.0;
  };
  base::Guarded<std::optional<ProgramFailure>> _program_failure;
  // Keeps the outcome of an embed or rerank start with `program`: `error`
  // says how it failed, "" when it succeeded.
  void note_program_start(ModelRole role, const std::string& program, const std::string& error);
  // Why the extractor cannot start for now because its program just failed
  // to start for another role (see _program_failure); "" when it did not.
  std::string program_failure_problem();

  // Extractor completions in flight (changed under _extractor_lock); keeps
  // idle unloading and eviction away from a server in use.
  std::atomic<int> _llm_inflight{0};
  // Reader completions running: a count, so two overlapping questions keep
  // the reader busy until the last one ends (see ReaderCompletion).
  std::atomic<int> _reader_busy{0};
  // Last use of the reader; absent until its first use (readers then take
  // the current time).
  base::Guarded<std::optional<double>> _reader_last_use;

  // Runs before the extractor is stopped for idleness (never before a forced
  // stop): the engine binds consolidation's warm reflection flush here, the
  // one call from this component upward. Empty until consolidation builds
  // it. Set once, before any thread starts.
  std::function<void()> before_unforced_extractor_stop;

  // The reader's idle spans by role; empty uses capability's
  // memory_idle_spans. Tests install a failing one. Set before any thread
  // starts.
  std::function<std::map<std::string, double>()> idle_spans_source;

 private:
  // Body of the detached start thread of an embed or rerank server.
  void _bg(ModelRole role, const std::string& binp, const std::string& gguf, const std::vector<std::string>& args);
  // Runs `fn` on the role's record (created empty when missing) under its
  // slot's leaf mutex.
  template <typename F>
  decltype(auto) with_record(ModelRole role, F&& fn) {
    return slot(role).with([&](std::optional<ModelRecord>& r) -> decltype(auto) {
      if (!r) r.emplace();
      return fn(*r);
    });
  }
  // The free-memory gate for a start of `role` with the model file `gguf`,
  // evicting idle servers of less important roles (at most twice, pausing
  // after each) while it refuses. A refusal becomes the role's gate_reason
  // and is logged when the reason changed; an allowed start clears it.
  bool gate_start(ModelRole role, const std::string& gguf);
  // Keeps how the last completion of the extractor at `url` (named by
  // TAMBERLOW_LLM_URL) went: `failure` says why it got no answer, "" when
  // it got one. A failure after an answer (or as the first call) is logged.
  void note_extractor_call(const std::string& url, const std::string& failure);
  // Logs `problem`, a prompt of `task` the extractor at `url` cannot take,
  // the first time this task meets it at that server (with the context a
  // slot it names, `needed`, when given: once for each figure).
  void tell_too_long(const std::string& url, std::string_view task, const std::string& problem,
                     std::optional<long long> needed = std::nullopt);
  // True when the role's last start failed and its program or model file
  // (`binp`, `gguf` now) changed since: the failure, its error and its
  // back-off are then forgotten, so the next start is not held back by
  // what no longer stands.
  bool failure_mended(ModelRole role, const std::string& binp, const std::string& gguf);
  base::Guarded<std::set<std::string>> _too_long_told;
  // The largest context a slot an extraction prompt needed at each
  // extractor URL while it is too small for them (forgotten once one
  // fits), and the figure to name after one needed `needed` there.
  base::Guarded<std::map<std::string, long long>> _extractor_needs;
  long long largest_need(const std::string& url, long long needed);
  // What extractor_unfit says, of the server at `url` as it was known then.
  struct ExtractorUnfit {
    std::string words;
    std::string url;
    std::uint64_t sizes_generation = 0;
  };
  base::Guarded<std::optional<ExtractorUnfit>> _extractor_unfit;
  // Logs the role's set-up problem when it differs from the one last logged
  // for the role; nullopt (a set-up that is fine) forgets it, so a problem
  // that comes back is logged again.
  void tell_setup_problem(ModelRole role, const std::optional<std::string>& problem);
  // Launches _bg on a detached thread, counted for the destructor.
  bool launch_start(ModelRole role, std::string binp, std::string gguf, std::vector<std::string> args);

  std::mutex starts_mu_;
  std::condition_variable starts_cv_;
  int starts_running_ = 0;
};

// The busy mark of one reader completion: from construction to destruction
// the reader counts as busy, and the end stamps its last use. Overlapping
// completions keep it busy until the last one ends.
class ReaderCompletion {
 public:
  explicit ReaderCompletion(ModelPool& pool);
  ~ReaderCompletion();
  ReaderCompletion(const ReaderCompletion&) = delete;
  ReaderCompletion& operator=(const ReaderCompletion&) = delete;

 private:
  ModelPool& pool_;
};

}  // namespace tamberlow::recall_daemon
