// Freeing model memory: the reader's and the extractor's idle unloading, and
// the eviction of one idle server of a less important role when the
// free-memory gate refuses a start.
//
// The monotonic time is read before any lock. Eviction's candidate checks
// take no engine lock (a reader or extractor start may hold _extractor_lock
// for up to 120 s); the reader and the extractor are checked again under
// _extractor_lock before they are stopped, an embed or rerank server is not.

#include "engine/base/log.h"
#include "engine/hooks/capability/capability.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"

#include <algorithm>
#include <mutex>

namespace tamberlow::recall_daemon {

namespace mr = model_runtime;

namespace {

double model_idle_sec(std::string_view role) {
  for (const NamedReal& r : MODEL_IDLE_SEC) {
    if (r.name == role) return r.value;
  }
  return 0.0;
}

// One server eviction could stop: its last use, its role and, for embed and
// rerank, the process its record held when it was chosen.
struct Candidate {
  double last_use;
  std::string_view role;
  RecordProc proc;
};

}  // namespace

void ModelPool::_unload_models_if_idle() {
  const double now = _monotonic();
  double span = model_idle_sec("reader");
  try {
    const std::map<std::string, double> spans =
        idle_spans_source ? idle_spans_source() : capability::memory_idle_spans();
    span = spans.at("reader");
  } catch (...) {
    // The free-memory module could not say: keep the fixed span.
  }

  std::lock_guard<EngineLock> lock(_extractor_lock);
  const std::optional<mr::LlmServerHandle> reader = _reader.snapshot();
  if (!server_running(reader) || _reader_busy.load() > 0) return;
  const double last_use = _reader_last_use.snapshot().value_or(now);
  if (now - last_use < span) return;
  kill_server(reader->proc);
  _reader.with([](std::optional<mr::LlmServerHandle>& h) { h.reset(); });
  base::log_line("reader idle-unloaded (respawns on demand)");
}

bool ModelPool::_evict_idle_lru(std::string_view requester) {
  const int my_rank = pool::rank_of(requester);
  const double now = _monotonic();

  std::vector<Candidate> candidates;
  for (ModelRole role : {ModelRole::kEmbed, ModelRole::kRerank}) {
    const std::string_view name = role_name(role);
    if (name == requester || pool::rank_of(name) <= my_rank) continue;
    std::optional<Candidate> c = slot(role).with([&](const std::optional<ModelRecord>& r) -> std::optional<Candidate> {
      if (!r || !r->proc_running()) return std::nullopt;
      return Candidate{r->last_use.value_or(now), name, *r->proc};
    });
    if (c) candidates.push_back(std::move(*c));
  }
  if (requester != "reader" && requester != "extractor" && pool::rank_of("reader") > my_rank &&
      server_running(_reader.snapshot()) && _reader_busy.load() == 0) {
    candidates.push_back({_reader_last_use.snapshot().value_or(now), "reader", nullptr});
  }
  if (requester != "extractor" && pool::rank_of("extractor") > my_rank && _extractor.snapshot().has_value() &&
      _llm_inflight.load() == 0) {
    candidates.push_back({_extractor_last_use.load(), "extractor", nullptr});
  }
  if (candidates.empty()) return false;

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_use < b.last_use; });
  const Candidate& victim = candidates.front();
  base::logf("evicting idle {} to make room for {}", victim.role, requester);

  if (victim.role == "reader") {
    std::lock_guard<EngineLock> lock(_extractor_lock);
    const std::optional<mr::LlmServerHandle> reader = _reader.snapshot();
    if (reader) {
      kill_server(reader->proc);
      _reader.with([](std::optional<mr::LlmServerHandle>& h) { h.reset(); });
    }
  } else if (victim.role == "extractor") {
    _unload_extractor_if_idle(0.0, /*force=*/false);
  } else {
    kill_server(victim.proc->proc());
    const ModelRole role = victim.role == "embed" ? ModelRole::kEmbed : ModelRole::kRerank;
    with_record(role, [&](ModelRecord& st) {
      if (!st.proc || *st.proc != victim.proc) return;  // already replaced
      st.proc = RecordProc();
      st.url = std::string();
      st.hnext.reset();
      st.next.reset();
    });
  }
  return true;
}

void ModelPool::_unload_extractor_if_idle(double idle_sec, bool force) {
  const double now = _monotonic();
  mr::ServerProc forced;
  {
    std::lock_guard<EngineLock> lock(_extractor_lock);
    const std::optional<mr::LlmServerHandle> ext = _extractor.snapshot();
    if (!ext) return;
    if (force) {
      forced = ext->proc;
      _extractor.with([](std::optional<mr::LlmServerHandle>& h) { h.reset(); });
    } else if (_llm_inflight.load() > 0 || now - _extractor_last_use.load() < idle_sec) {
      return;
    }
  }
  if (force) {
    kill_server(forced);
    return;
  }

  // The reflection of the directories extraction touched uses the extractor
  // while it is still loaded; its failure never stops the unload.
  if (before_unforced_extractor_stop) {
    try {
      before_unforced_extractor_stop();
    } catch (...) {
    }
  }

  mr::ServerProc proc;
  {
    std::lock_guard<EngineLock> lock(_extractor_lock);
    const std::optional<mr::LlmServerHandle> ext = _extractor.snapshot();
    // The reflection has just used it, so idleness is not asked again.
    if (_llm_inflight.load() > 0 || !ext) return;
    proc = ext->proc;
    _extractor.with([](std::optional<mr::LlmServerHandle>& h) { h.reset(); });
  }
  // A process that had already ended is no error; a kill that failed on a
  // live one skips the message.
  if (!kill_server(proc) && proc && !proc->poll()) return;
  base::log_line("extractor unloaded (idle)");
}

}  // namespace tamberlow::recall_daemon
