// Embed and rerank servers: the look-up that answers which URL serves a role
// now, its start thread, and the callables built on it.
//
// Locking: the look-up runs without any engine lock except for the decision
// to start (under _models_lock); health checks, gate calls and pauses run
// with no lock at all. The record is read and written under its slot's leaf
// mutex, one short step at a time, never across I/O.

#include "engine/base/files.h"
#include "engine/base/http.h"
#include "engine/base/log.h"
#include "engine/base/time.h"
#include "engine/hooks/_embedding_cache/model_name.h"
#include "engine/hooks/_model_runtime/call_gate.h"
#include "engine/hooks/_model_runtime/endpoint.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"
#include "engine/hooks/recall_daemon/models/pool_support.h"
#include "engine/hooks/recall_daemon/models/role_problems.h"

#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <sys/stat.h>

namespace tamberlow::recall_daemon {

namespace mr = model_runtime;

namespace {

bool before(double now, const std::optional<double>& t) { return now < t.value_or(0.0); }

// The embed server counts as up for the embed-first rule: its environment
// URL's last check was healthy, or the server we started runs and has a URL.
bool embed_up(ModelSlot& embed_slot, bool embed_env_set) {
  return embed_slot.with([&](const std::optional<ModelRecord>& r) {
    if (!r) return false;
    if (embed_env_set) return r->ok.value_or(false);
    return r->proc_running() && !r->url.value_or("").empty();
  });
}

}  // namespace

std::optional<std::string> ModelPool::_model_url(ModelRole role, const char* url_env, const char* gguf_env,
                                                 const std::vector<std::string>& args, bool observe) {
  const double now = _monotonic();
  const std::string env_url = env_or_empty(url_env);
  const std::string_view name = role_name(role);

  if (observe) {
    return with_record(role, [&](ModelRecord& st) -> std::optional<std::string> {
      if (st.proc_running()) return st.url;
      if (!env_url.empty() && st.ok.value_or(false)) return env_url;
      return std::nullopt;
    });
  }

  // One read of the record for the common cases: an environment URL or a
  // running server inside its health window.
  struct Seen {
    RecordProc proc;
    std::string url;
    bool env_check_due = false;
    bool env_ok = false;
    bool check_due = false;
    bool loading = false;
  };
  const Seen seen = with_record(role, [&](ModelRecord& st) {
    st.last_use = now;
    Seen s;
    if (!env_url.empty()) {
      s.env_check_due = !before(now, st.next);
      s.env_ok = st.ok.value_or(false);
    } else if (st.proc_running()) {
      s.proc = *st.proc;
      s.url = st.url.value_or("");
      s.check_due = !before(now, st.hnext);
    }
    s.loading = st.loading.value_or(false);
    return s;
  });
  // Environment path: somebody else runs the server; only its health is
  // checked, on a schedule.
  if (!env_url.empty()) {
    if (!seen.env_check_due) return seen.env_ok ? std::optional<std::string>(env_url) : std::nullopt;
    check_engine_locks("a model health check");
    int error_status = 0;
    const mr::Health health = mr::_llm_probe(env_url, &error_status);
    if (health == mr::Health::kUnknown) {
      // Nothing learnt about the server: the last verdict stands a little longer.
      with_record(role, [&](ModelRecord& st) { st.next = now + pool::kProbeUnknownRecheckSec; });
      return seen.env_ok ? std::optional<std::string>(env_url) : std::nullopt;
    }
    const bool healthy = health == mr::Health::kHealthy;
    const bool loading = health == mr::Health::kLoading;
    // What was learnt of its limits holds only while it is the same server:
    // one started again at this URL in a quiet moment shows other settings.
    if (healthy) mr::recheck_server_sizes(env_url);
    with_record(role, [&](ModelRecord& st) {
      st.ok = healthy;
      st.url_loading = loading;
      st.url_status = error_status;
      st.url_failures = healthy || loading ? 0 : st.url_failures.value_or(0) + 1;
      st.next = now + pool::env_recheck_sec(health, *st.url_failures);
    });
    // Said once while the URL does not answer (or loads), and again should
    // it stop answering after it did.
    tell_setup_problem(role, healthy ? std::nullopt
                                     : std::optional<std::string>(
                                           pool::url_problem(role, env_url, loading, error_status)));
    return healthy ? std::optional<std::string>(env_url) : std::nullopt;
  }

  // A server we started and that still runs: checked at most every 30 s.
  if (seen.proc) {
    if (!seen.check_due) return seen.url;
    check_engine_locks("a model health check");
    const mr::Health health = seen.url.empty() ? mr::Health::kFailed : mr::_llm_probe(seen.url);
    if (health == mr::Health::kUnknown) {
      // Only a probe that reached the server may condemn it.
      with_record(role, [&](ModelRecord& st) { st.hnext = now + pool::kProbeUnknownRecheckSec; });
      return seen.url;
    }
    const bool healthy = health == mr::Health::kHealthy;
    with_record(role, [&](ModelRecord& st) {
      st.hnext = now + (healthy ? pool::kStartedHealthyRecheckSec : pool::kStartedWedgedRecheckSec);
    });
    if (healthy) return seen.url;
    base::logf("{} server wedged — respawning", name);
    kill_server(seen.proc->proc());
    // Only the server we found wedged is dropped: when two look-ups found it
    // wedged at once, the slower one must not drop the server the faster one
    // has started meanwhile. `url` keeps its old value.
    with_record(role, [&](ModelRecord& st) {
      if (st.proc && *st.proc == seen.proc) st.proc = RecordProc();
    });
  }

  // A start is under way: the answer is null whatever the gate says now, and
  // asking it would let the starting server's own memory refuse the role,
  // evict idle servers for nothing and report the role as gated.
  if (seen.loading) return std::nullopt;

  const std::string binp = env_or_empty(pool::kLlmBinEnv);
  const std::string gguf = env_or_empty(gguf_env);
  const bool startable = base::file_exists(binp) && base::file_exists(gguf);
  // Looked up again at every look-up (a file put in place is used at once),
  // but told only once.
  tell_setup_problem(role, startable ? std::nullopt : pool::setup_problem(role));
  if (!startable) return std::nullopt;

  if (with_record(role, [&](ModelRecord& st) { return before(now, st.next); }) && !failure_mended(role, binp, gguf)) {
    return std::nullopt;
  }

  if (role != ModelRole::kEmbed) {
    const bool embed_env_set = !env_or_empty(pool::kEmbedUrlEnv).empty();
    const bool embed_expected = embed_env_set || !env_or_empty(pool::kEmbedGgufEnv).empty();
    if (embed_expected && !embed_up(slot(ModelRole::kEmbed), embed_env_set)) {
      const double next = _monotonic() + pool::kEmbedFirstWaitSec;
      with_record(role, [&](ModelRecord& st) { st.next = next; });
      return std::nullopt;
    }
  }

  check_engine_locks("the free-memory gate");
  if (!gate_start(role, gguf)) {
    const double next = _monotonic() + pool::kGateRefusedBackoffSec;
    with_record(role, [&](ModelRecord& st) { st.next = next; });
    return std::nullopt;
  }

  std::lock_guard<EngineLock> decide(_models_lock);
  struct Decision {
    std::optional<std::optional<std::string>> answer;  // engaged: return it
    bool died = false;
  };
  const Decision d = with_record(role, [&](ModelRecord& st) {
    Decision out;
    if (st.proc_running()) {
      out.answer = st.url;  // a start finished meanwhile
    } else if (st.loading.value_or(false)) {
      out.answer = std::optional<std::string>();
    } else {
      out.died = st.holds_proc();
      st.loading = true;
    }
    return out;
  });
  if (d.answer) return *d.answer;
  if (d.died) base::logf("{} server died — respawning", name);
  launch_start(role, binp, gguf, args);
  return std::nullopt;
}

bool ModelPool::failure_mended(ModelRole role, const std::string& binp, const std::string& gguf) {
  const std::optional<StartFiles> failed = with_record(role, [](ModelRecord& st) { return st.failed_start; });
  if (!failed || pool::start_files(binp, gguf) == *failed) return false;
  with_record(role, [&](ModelRecord& st) {
    if (st.failed_start != failed) return;  // another start's outcome came meanwhile
    st.failed_start.reset();
    st.start_error = "";
    st.next.reset();
  });
  if (role == ModelRole::kExtractor) _extractor_next.store(0.0);
  return true;
}

bool ModelPool::gate_start(ModelRole role, const std::string& gguf) {
  const std::string_view name = role_name(role);
  pool::GateVerdict verdict = pool::ask_gate(name, gguf);
  for (int attempt = 0; !verdict.allowed && attempt < pool::kMaxEvictionAttempts; ++attempt) {
    // For the extractor this finds nothing and takes no lock, so it is safe
    // under _extractor_lock.
    if (!_evict_idle_lru(name)) break;
    base::sleep_seconds(pool::kEvictionPauseSec);
    verdict = pool::ask_gate(name, gguf);
  }
  const bool report = with_record(role, [&](ModelRecord& st) {
    const bool changed = st.gate_reason != verdict.reason;
    st.gate_reason = verdict.allowed ? "" : verdict.reason;
    return !verdict.allowed && changed;
  });
  if (report) base::log_line(verdict.reason);
  return verdict.allowed;
}

void ModelPool::tell_setup_problem(ModelRole role, const std::optional<std::string>& problem) {
  const bool tell = with_record(role, [&](ModelRecord& st) {
    const std::string now = problem.value_or("");
    const bool changed = st.told.value_or("") != now;
    st.told = now;
    return changed && problem.has_value();
  });
  if (tell) base::log_line(*problem);
}

bool ModelPool::launch_start(ModelRole role, std::string binp, std::string gguf, std::vector<std::string> args) {
  {
    std::lock_guard<std::mutex> count(starts_mu_);
    ++starts_running_;
  }
  auto finished = [this] {
    std::lock_guard<std::mutex> count(starts_mu_);
    --starts_running_;
    starts_cv_.notify_all();
  };
  try {
    std::thread([this, role, binp = std::move(binp), gguf = std::move(gguf), args = std::move(args), finished] {
      _bg(role, binp, gguf, args);
      finished();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // No thread to start on: a failed start, so the role backs off instead
    // of staying "loading" for ever. Called under _models_lock.
    finished();
    const double next = _monotonic() + pool::kStartFailedBackoffSec;
    with_record(role, [&](ModelRecord& st) {
      st.loading = false;
      st.proc = RecordProc();
      st.next = next;
      st.start_error = e.what();
    });
    base::logf("{} server start failed: {}", role_name(role), e.what());
    return false;
  }
}

void ModelPool::_bg(ModelRole role, const std::string& binp, const std::string& gguf,
                    const std::vector<std::string>& args) {
  std::optional<mr::LlmServerHandle> spawned;
  std::string error;
  try {
    spawned = mr::_spawn_llm_server(binp, gguf, args, &error);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  // Outside every lock: the watcher is a thread start, the stamps are
  // file look-ups.
  RecordProc proc = spawned ? WatchedProc::watch(spawned->proc) : RecordProc();
  const std::string failure = spawned ? "" : error.empty() ? "it did not answer" : error;
  std::optional<StartFiles> failed_files;
  if (!spawned) failed_files = pool::start_files(binp, gguf);
  {
    std::lock_guard<EngineLock> outcome(_models_lock);
    const double now = _monotonic();
    with_record(role, [&](ModelRecord& st) {
      st.loading = false;
      st.failed_start = failed_files;
      if (spawned) {
        st.proc = proc;
        st.url = spawned->url;
        st.start_error = "";
      } else {
        st.proc = RecordProc();
        st.next = now + pool::kStartFailedBackoffSec;
        st.start_error = failure;
      }
    });
  }
  note_program_start(role, binp, failure);
  if (spawned) base::logf("{} server ready on {}", role_name(role), spawned->url);
  if (!spawned && !error.empty()) base::logf("{} server start failed: {}", role_name(role), error);
}

namespace {

// A server embeds an input only when it fits in one physical batch, 512
// tokens unless set: the batch is made as large as the context, so that a
// memory of up to 2048 tokens is embedded whole.
const std::vector<std::string>& embed_args() {
  static const std::vector<std::string> args{"--embeddings", "--pooling", "last", "-c",  "2048",
                                             "-b",           "2048",      "-ub",  "2048"};
  return args;
}

const std::vector<std::string>& rerank_args() {
  static const std::vector<std::string> args{"--reranking", "-c", "512"};
  return args;
}

}  // namespace

bool ModelPool::url_check_due() {
  const double now = _monotonic();
  bool due = false;
  for (const auto& [role, url_env] : {std::pair{ModelRole::kEmbed, pool::kEmbedUrlEnv},
                                      std::pair{ModelRole::kRerank, pool::kRerankUrlEnv},
                                      std::pair{ModelRole::kExtractor, pool::kLlmUrlEnv}}) {
    const std::string url = env_or_empty(url_env);
    if (url.empty()) continue;
    struct Seen {
      bool loading_due = false;
      bool unanswered = false;
    };
    const Seen seen = with_record(role, [&](const ModelRecord& st) {
      return Seen{st.url_loading.value_or(false) && !before(now, st.next),
                  role != ModelRole::kExtractor && st.ok.has_value() && !*st.ok && !st.url_loading.value_or(false) &&
                      st.url_status.value_or(0) == 0};
    });
    if (seen.loading_due) {
      due = true;
    } else if (seen.unanswered && base::port_accepts(mr::endpoint(url, "/health"), pool::kPortWatchTimeoutSec)) {
      with_record(role, [](ModelRecord& st) { st.next = 0.0; });
      due = true;
    }
  }
  return due;
}

void ModelPool::_suspect(ModelRole role, const std::string& url) {
  with_record(role, [&](ModelRecord& st) {
    if (!env_or_empty(role == ModelRole::kEmbed ? pool::kEmbedUrlEnv : pool::kRerankUrlEnv).empty()) {
      st.next = 0.0;
    } else if (st.url == url) {
      st.hnext = 0.0;
    }
  });
}

Embedder ModelPool::_ensure_embedder(bool observe) {
  if (Embedder own = _embedder.snapshot()) return own;
  std::optional<std::string> url =
      _model_url(ModelRole::kEmbed, pool::kEmbedUrlEnv, pool::kEmbedGgufEnv, embed_args(), observe);
  if (!url || url->empty()) return {};
  return [this, url = *url](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
    std::optional<std::vector<std::vector<double>>> got = mr::_llm_embed(url, texts);
    if (!got) {
      _suspect(ModelRole::kEmbed, url);
      return std::nullopt;
    }
    std::vector<Embedding> out;
    out.reserve(got->size());
    for (const std::vector<double>& v : *got) out.emplace_back(v.begin(), v.end());
    return out;
  };
}

std::string ModelPool::embed_identity() {
  if (_embedder.snapshot()) return {};
  if (std::string url = env_or_empty(pool::kEmbedUrlEnv); !url.empty()) {
    // Another model may be started behind the same URL: what the server
    // says of the one it serves names it too.
    const mr::ServedModel served = mr::served_model(url);
    return embedding_cache::model_name("url:" + url, served.model, served.width);
  }
  const std::string gguf = env_or_empty(pool::kEmbedGgufEnv);
  struct stat st;
  if (gguf.empty() || ::stat(gguf.c_str(), &st) != 0) return {};
  const long long mtime_ns = base::nanoseconds_of(st.st_mtim);
  return fmt::format("file:{}:{}:{}", gguf, static_cast<long long>(st.st_size), mtime_ns);
}

std::size_t EmbedPace::call_bytes() const {
  return url.empty() ? std::numeric_limits<std::size_t>::max() : mr::bulk_call_bytes(url);
}

std::size_t EmbedPace::lanes() const { return url.empty() ? 1 : mr::bulk_lanes(url); }

EmbedPace ModelPool::embed_pace() {
  if (_embedder.snapshot()) return {};
  const std::optional<std::string> url =
      _model_url(ModelRole::kEmbed, pool::kEmbedUrlEnv, pool::kEmbedGgufEnv, embed_args(), /*observe=*/true);
  return {url.value_or("")};
}

mr::EmbedRoom ModelPool::embed_room() {
  if (_embedder.snapshot()) return {};
  const std::optional<std::string> url =
      _model_url(ModelRole::kEmbed, pool::kEmbedUrlEnv, pool::kEmbedGgufEnv, embed_args(), /*observe=*/true);
  if (!url || url->empty()) return {};
  return mr::embed_room(*url);
}

Reranker ModelPool::_ensure_reranker(bool observe) {
  if (Reranker own = _reranker.snapshot()) return own;
  std::optional<std::string> url =
      _model_url(ModelRole::kRerank, pool::kRerankUrlEnv, pool::kRerankGgufEnv, rerank_args(), observe);
  if (!url || url->empty()) return {};
  return [this, url = *url](const std::vector<std::pair<std::string, std::string>>& pairs) {
    bool failed = false;
    std::vector<double> scores = mr::_llm_rerank(url, pairs, &failed);
    // Empty is also the answer to pairs not worth scoring; only a call that
    // was made and failed says anything about the server.
    if (failed) _suspect(ModelRole::kRerank, url);
    return scores;
  };
}

}  // namespace tamberlow::recall_daemon
