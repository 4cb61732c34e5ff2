// The model pool: the local model servers of the four roles (embed, rerank,
// extractor, reader), their look-ups, starts, health checks, back-offs and
// free-memory gating, idle unloading and eviction, and the extractor and
// reader completions. It sits at the bottom of the engine: it calls no other
// component, and reaches upward only through before_unforced_extractor_stop.
//
// Holds (built with the model servers): _model_url, _kill_owned_models,
// _ensure_embedder, _ensure_reranker, has_embedder, has_reranker,
// _extractor_url, _extractor_complete, _extractor_warm, _reader_url, ask,
// _unload_models_if_idle, _unload_extractor_if_idle, _evict_idle_lru.
#pragma once

#include "engine/base/process.h"
#include "engine/hooks/recall_daemon/engine_state.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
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

// A started model server process, shared between the runtime's registry of
// spawned servers and whoever holds it.
using ServerProc = std::shared_ptr<base::Child>;

// One started server: its process and base URL (the loopback address with
// its port).
struct ServerHandle {
  ServerProc proc;
  std::string url;
};

// The model table's record of one role. Every key is absent (nullopt) until
// first written; a key written as null holds an engaged optional of an empty
// value (a null `proc`, an empty `url`). A missing `next` or `hnext` counts as
// 0.0.
struct ModelRecord {
  std::optional<ServerProc> proc;          // the server the engine started
  std::optional<std::string> url;          // its base URL
  std::optional<double> last_use;          // monotonic, last non-observing look-up
  std::optional<bool> ok;                  // last health check of an environment URL
  std::optional<double> next;              // no new attempt before this (monotonic)
  std::optional<double> hnext;             // next health check of a started server
  std::optional<bool> loading;             // a start thread runs for the role
  std::optional<std::string> gate_reason;  // the gate's last refusal, "" once allowed
};

// A role's slot in the fixed model table: nullopt until the first look-up of
// the role creates an empty record (observe mode too). Read and written as a
// whole under the slot's own leaf mutex.
using ModelSlot = Guarded<std::optional<ModelRecord>>;

// Callables the rest of the engine uses without knowing where the servers
// are. An Embedder returns one vector per text, or nullopt when the server
// could not be reached or answered something unusable. A Reranker scores
// (query, document) pairs from 1.0 (best) to 0.0 (worst), empty when the
// pairs were not scored.
using Embedding = std::vector<float>;
using Embedder = std::function<std::optional<std::vector<Embedding>>(const std::vector<std::string>& texts)>;
using Reranker = std::function<std::vector<double>(const std::vector<std::pair<std::string, std::string>>& pairs)>;

class ModelPool {
 public:
  ModelPool() = default;
  ModelPool(const ModelPool&) = delete;
  ModelPool& operator=(const ModelPool&) = delete;

  ModelSlot& slot(ModelRole role) { return _models[static_cast<std::size_t>(role)]; }

  // Override slots: when set, returned as the embedder or reranker without
  // any model server. Empty in the daemon.
  Guarded<Embedder> _embedder;
  Guarded<Reranker> _reranker;

  // The model table, one slot per role in the order of kModelRoles. The
  // "extractor" record holds only `gate_reason`; the reader has none.
  std::array<ModelSlot, 4> _models;
  // Serialises the decision to start an embed or rerank server and the
  // writing of the start's outcome into the role's record.
  EngineLock _models_lock{EngineLockId::kModels};

  // Guarded by _extractor_lock, which is also held across their starts.
  std::optional<ServerHandle> _extractor;
  double _extractor_last_use = 0.0;
  std::optional<ServerHandle> _reader;
  EngineLock _extractor_lock{EngineLockId::kExtractor};

  // Extractor completions in flight; keeps idle unloading and eviction away
  // from a server in use.
  std::atomic<int> _llm_inflight{0};
  // Reader completions running (a count, so two overlapping questions keep
  // the reader busy until the last one ends).
  std::atomic<int> _reader_busy{0};
  // Last use of the reader; absent until its first use (readers then take
  // the current time).
  Guarded<std::optional<double>> _reader_last_use;

  // Runs before the extractor is stopped for idleness (never before a forced
  // stop): the engine binds consolidation's warm reflection flush here, the
  // one call from this component upward. Set once, before any thread starts.
  std::function<void()> before_unforced_extractor_stop;
};

}  // namespace tamberlow::recall_daemon
