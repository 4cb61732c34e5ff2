#include "engine/hooks/recall_daemon/daemon/status.h"

#include "engine/base/files.h"
#include "engine/hooks/_model_runtime/call_gate.h"
#include "engine/hooks/capability/capability.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/corpus/model_moves.h"
#include "engine/hooks/recall_daemon/daemon/project_loads.h"
#include "engine/hooks/recall_daemon/models/role_problems.h"

#include <cmath>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

bool env_set(const char* name) { return !env_or_empty(name).empty(); }

std::string record_gate_reason(MemoryEngine& engine, ModelRole role) {
  const std::optional<ModelRecord> rec = engine.model_record(role);
  return rec && rec->gate_reason ? *rec->gate_reason : std::string();
}

// The refusal a start of the extractor would meet now, "" when none.
std::string extractor_precheck(MemoryEngine& engine) {
  if (engine.extractor_held() || env_set("TAMBERLOW_LLM_URL")) return "";
  const std::string gguf = env_or_empty("TAMBERLOW_EXTRACTOR_GGUF");
  if (gguf.empty()) return "";
  // A missing or unreadable model file, or a failing gate, lists nothing.
  try {
    const std::optional<long long> size = base::file_size(gguf);
    if (!size) return "";
    const capability::MemoryGateVerdict verdict = capability::memory_role_allowed("extractor", *size);
    if (verdict.allowed) return "";
    return verdict.reason.empty() ? "low memory" : verdict.reason;
  } catch (...) {
    return "";
  }
}

// A role the daemon would start from a server program and a model file:
// both named, both there, and the program one it can run.
bool startable(const char* gguf_env) {
  const std::string bin = env_or_empty("TAMBERLOW_LLM_BIN");
  const std::string gguf = env_or_empty(gguf_env);
  return !bin.empty() && !gguf.empty() && base::file_exists(bin) && base::file_exists(gguf) &&
         !pool::program_problem(bin);
}

// Whether the embed or rerank role is warming: configured but not up, with
// no outcome yet since the daemon started: its server is starting, its
// start is still to come (unless `blocked`: it waits on a server that
// failed), or its URL has not been checked yet or answered that it is
// loading its model. A start or check that failed, or a role the
// free-memory gate holds back, ends it.
bool role_warming(MemoryEngine& engine, ModelRole role, const char* url_env, const char* gguf_env, bool up,
                  bool blocked) {
  if (up) return false;
  const std::optional<ModelRecord> rec = engine.model_record(role);
  if (rec && rec->loading.value_or(false)) return true;
  if (rec && !rec->gate_reason.value_or("").empty()) return false;
  if (env_set(url_env)) return !rec || !rec->ok.has_value() || rec->url_loading.value_or(false);
  return !blocked && startable(gguf_env) && (!rec || !rec->proc.has_value());
}

// Warming while a configured embed or rerank server does not answer yet,
// or the extractor named by URL answered its last call that it is loading.
// A rerank server is started only once the embed server answers: while an
// embed server that failed keeps it waiting, it is not warming.
bool warming_now(MemoryEngine& engine, bool emb, bool rerank) {
  if (role_warming(engine, ModelRole::kEmbed, "TAMBERLOW_EMBED_URL", "TAMBERLOW_EMBED_GGUF", emb, false)) return true;
  if (env_set("TAMBERLOW_LLM_URL")) {
    const std::optional<ModelRecord> rec = engine.model_record(ModelRole::kExtractor);
    if (rec && rec->url_loading.value_or(false)) return true;
  }
  const bool embed_expected = env_set("TAMBERLOW_EMBED_URL") || env_set("TAMBERLOW_EMBED_GGUF");
  return role_warming(engine, ModelRole::kRerank, "TAMBERLOW_RERANK_URL", "TAMBERLOW_RERANK_GGUF", rerank,
                      embed_expected && !emb);
}

// A call this long unanswered is worth naming to a client that waited.
constexpr double kWaitWorthSaying = 1.0;

// The role whose server answers at `url`, "" for none of embed and rerank.
std::string role_at(MemoryEngine& engine, const std::string& url) {
  for (auto [role, env] : {std::pair{ModelRole::kEmbed, "TAMBERLOW_EMBED_URL"}, std::pair{ModelRole::kRerank, "TAMBERLOW_RERANK_URL"}}) {
    const std::optional<ModelRecord> rec = engine.model_record(role);
    if (env_or_empty(env) == url || (rec && rec->url.value_or("") == url)) return std::string(role_name(role));
  }
  return "";
}

// The calls to the embed and rerank servers unanswered for a second or
// more, the oldest first: what a prompt that got no answer in time waited
// for, when the model servers held the daemon.
Json model_waits(MemoryEngine& engine) {
  Json out = Json::array();
  for (const model_runtime::CallUnderWay& c : model_runtime::calls_under_way()) {
    if (c.seconds < kWaitWorthSaying) continue;
    const std::string role = role_at(engine, c.url);
    if (role.empty()) continue;
    out.push_back({{"role", role}, {"url", c.url}, {"seconds", std::floor(c.seconds * 10.0) / 10.0}, {"bulk", c.bulk}});
  }
  return out;
}

// The makings of stored memories' vectors under way beside the requests
// that began them: work the embed server does that a prompt's calls may
// wait behind, though none of its calls is long.
Json vectors_under_way(MemoryEngine& engine) {
  Json out = Json::array();
  for (const VectorMaking::Progress& p : engine.vectors_under_way()) {
    out.push_back({{"url", p.url},
                   {"made", p.made},
                   {"total", p.total},
                   {"seconds", std::floor(p.seconds * 10.0) / 10.0}});
  }
  return out;
}

}  // namespace

Json& _status(MemoryEngine& engine, Json& base) {
  // An embed server that answers but gives no usable vector is up, and
  // still no embedder: "reasons" says what it answered.
  const bool up = engine.has_embedder(true);
  const bool emb = up && !engine.embedder_unusable();
  Json st = Json::object();
  st["online"] = emb;
  st["embedder"] = emb;
  const bool rerank = engine.has_reranker(true);
  st["reranker"] = rerank;
  const bool extractor = ModelPool::extractor_configured();
  st["extractor"] = extractor;
  const bool warming = warming_now(engine, up, rerank);
  st["warming"] = warming;
  st["disabled"] = _memory_disabled();
  bool dormant = false;
  if (!up && !warming) {
    dormant = env_set("TAMBERLOW_EMBED_URL") || (env_set("TAMBERLOW_LLM_BIN") && env_set("TAMBERLOW_EMBED_GGUF"));
  }
  st["dormant"] = dormant;
  try {
    const std::optional<long long> avail = capability::available_ram_bytes();
    st["availableNow"] = avail ? Json(*avail) : Json(nullptr);
  } catch (...) {
    // The key is left out.
  }

  Json gated = Json::object();
  for (ModelRole role : {ModelRole::kRerank, ModelRole::kExtractor}) {
    std::string reason = record_gate_reason(engine, role);
    if (!reason.empty()) gated[std::string(role_name(role))] = std::move(reason);
  }
  if (!gated.contains("extractor") && extractor) {
    std::string reason = extractor_precheck(engine);
    if (!reason.empty()) gated["extractor"] = std::move(reason);
  }
  const bool extractor_gated = gated.contains("extractor");
  if (!gated.empty()) st["gated"] = std::move(gated);

  Json reasons = Json::object();
  for (ModelRole role : {ModelRole::kEmbed, ModelRole::kRerank, ModelRole::kExtractor}) {
    std::string why = engine.why_not_serving(role);
    if (!why.empty()) reasons[std::string(role_name(role))] = std::move(why);
  }
  // "extractor" says only that one is configured; whether a turn sent now
  // is extracted also needs its program and model file there and no
  // refusal of the memory gate or of a recent start: the reasons say why not.
  const bool extracts = extractor && !extractor_gated && !reasons.contains("extractor");
  if (!reasons.empty()) st["reasons"] = std::move(reasons);
  st["extracts"] = extracts;
  if (Json waits = model_waits(engine); !waits.empty()) st["model_waits"] = std::move(waits);
  if (Json loads = project_loads(); !loads.empty()) st["loading"] = std::move(loads);
  if (Json making = vectors_under_way(engine); !making.empty()) st["vectors_under_way"] = std::move(making);
  if (std::optional<std::string> move = model_move_words()) st["model_move"] = std::move(*move);

  base["status"] = std::move(st);
  if (!base.contains("embedder")) base["embedder"] = emb;
  if (!base.contains("reranker")) base["reranker"] = engine.has_reranker(true);
  return base;
}

}  // namespace tamberlow::recall_daemon
