#include "engine/hooks/recall_daemon/daemon/status.h"

#include "engine/base/files.h"
#include "engine/hooks/capability/capability.h"
#include "engine/hooks/recall_daemon/common/switches.h"

#include <string>

namespace tamberlow::recall_daemon {

namespace {

bool env_set(const char* name) { return !env_or_empty(name).empty(); }

// TAMBERLOW_LLM_URL, or a server program and an extractor model file.
bool extractor_configured() {
  return env_set("TAMBERLOW_LLM_URL") || (env_set("TAMBERLOW_LLM_BIN") && env_set("TAMBERLOW_EXTRACTOR_GGUF"));
}

bool record_loading(MemoryEngine& engine, ModelRole role) {
  const std::optional<ModelRecord> rec = engine.model_record(role);
  return rec && rec->loading.value_or(false);
}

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

}  // namespace

Json& _status(MemoryEngine& engine, Json& base) {
  const bool emb = engine.has_embedder(true);
  Json st = Json::object();
  st["online"] = emb;
  st["embedder"] = emb;
  st["reranker"] = engine.has_reranker(true);
  const bool extractor = extractor_configured();
  st["extractor"] = extractor;
  const bool warming = record_loading(engine, ModelRole::kEmbed) || record_loading(engine, ModelRole::kRerank);
  st["warming"] = warming;
  st["disabled"] = _memory_disabled();
  bool dormant = false;
  if (!emb && !warming) {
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
  if (!gated.empty()) st["gated"] = std::move(gated);

  base["status"] = std::move(st);
  if (!base.contains("embedder")) base["embedder"] = emb;
  if (!base.contains("reranker")) base["reranker"] = engine.has_reranker(true);
  return base;
}

}  // namespace tamberlow::recall_daemon
