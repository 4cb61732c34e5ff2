// The extractor server: its look-up or start, its warm test, and completions
// under a hold that keeps idle unloading and eviction away.
//
// _extractor_lock is held for the whole look-up-or-start, including the gate,
// the eviction attempts and the synchronous start with its health wait, so
// no two extractor (or reader) starts ever overlap. Completions run without
// it; only their hold count is changed under it.

#include "engine/base/env.h"
#include "engine/base/files.h"
#include "engine/base/log.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"
#include "engine/hooks/recall_daemon/models/pool_support.h"
#include "engine/hooks/recall_daemon/models/role_problems.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace tamberlow::recall_daemon {

namespace mr = model_runtime;

namespace {

// The extractor's own server arguments: S slots of 5120 context tokens each,
// speculative decoding unless switched off, and a fixed seed when given.
std::vector<std::string> extractor_args() {
  const int slots = _spawn_slots();
  std::vector<std::string> args{"-c", std::to_string(pool::kExtractorCtxPerSlot * slots), "--parallel",
                                std::to_string(slots)};
  // Unset takes the default; set to "" switches speculative decoding off.
  const std::string spec = base::env_value(pool::kExtractSpecEnv).value_or(std::string(pool::kDefaultExtractSpec));
  if (spec == "1") {
    args.push_back("--spec-type");
    args.push_back(base::env_value(pool::kExtractSpecTypeEnv).value_or(std::string(pool::kDefaultSpecType)));
  }
  if (const std::string seed = env_or_empty(pool::kExtractSeedEnv); !seed.empty()) {
    args.push_back("--seed");
    args.push_back(seed);
  }
  return args;
}

constexpr std::string_view kNoCaptureModel = "the capture model isn't installed";

bool capture_model_available() {
  if (!env_or_empty(pool::kLlmUrlEnv).empty()) return true;
  const std::string bin = env_or_empty(pool::kLlmBinEnv);
  const std::string gguf = env_or_empty(pool::kExtractorGgufEnv);
  return !bin.empty() && !gguf.empty() && base::file_exists(bin) && base::file_exists(gguf);
}

}  // namespace

std::optional<std::string> ModelPool::capture_refusal() {
  if (!capture_model_available()) return std::string(kNoCaptureModel);
  const pool::GateVerdict verdict = pool::ask_gate(role_name(ModelRole::kExtractor), env_or_empty(pool::kExtractorGgufEnv));
  if (!verdict.allowed) return verdict.reason;
  return std::nullopt;
}

bool ModelPool::extractor_configured() {
  return !env_or_empty(pool::kLlmUrlEnv).empty() ||
         (!env_or_empty(pool::kLlmBinEnv).empty() && !env_or_empty(pool::kExtractorGgufEnv).empty());
}

std::optional<std::string> ModelPool::_extractor_url(bool spawn, bool hold) {
  if (const std::string outside = env_or_empty(pool::kLlmUrlEnv); !outside.empty()) {
    _extractor_last_use.store(_monotonic());
    if (hold) {
      std::lock_guard<EngineLock> lock(_extractor_lock);
      _llm_inflight.fetch_add(1);
    }
    return outside;
  }

  std::lock_guard<EngineLock> lock(_extractor_lock);
  const std::optional<mr::LlmServerHandle> current = _extractor.snapshot();
  if (server_running(current)) {
    _extractor_last_use.store(_monotonic());
    if (hold) _llm_inflight.fetch_add(1);
    return current->url;
  }
  _extractor.with([](std::optional<mr::LlmServerHandle>& h) { h.reset(); });
  if (!spawn) return std::nullopt;

  const std::string binp = env_or_empty(pool::kLlmBinEnv);
  const std::string gguf = env_or_empty(pool::kExtractorGgufEnv);
  const bool startable = base::file_exists(binp) && base::file_exists(gguf);
  tell_setup_problem(ModelRole::kExtractor, startable ? std::nullopt : pool::setup_problem(ModelRole::kExtractor));
  if (!startable) return std::nullopt;

  // After a failed start no other is tried for a while: a server that never
  // becomes healthy would otherwise cost every request the whole start wait.
  // A program or model file changed since is tried at once.
  if (_monotonic() < _extractor_next.load() && !failure_mended(ModelRole::kExtractor, binp, gguf)) {
    return std::nullopt;
  }

  if (!gate_start(ModelRole::kExtractor, gguf)) return std::nullopt;

  check_engine_locks("the extractor start", EngineLockId::kExtractor);
  std::string why;
  std::optional<mr::LlmServerHandle> started = mr::_spawn_llm_server(binp, gguf, extractor_args(), &why);
  if (!started) {
    const StartFiles files = pool::start_files(binp, gguf);
    _extractor_next.store(_monotonic() + pool::kStartFailedBackoffSec);
    with_record(ModelRole::kExtractor, [&](ModelRecord& st) {
      st.start_error = why;
      st.failed_start = files;
    });
    base::logf("extractor start failed: {}", why);
    return std::nullopt;
  }
  with_record(ModelRole::kExtractor, [](ModelRecord& st) {
    st.start_error = "";
    st.failed_start.reset();
  });
  _extractor.with([&](std::optional<mr::LlmServerHandle>& h) { h = started; });
  _extractor_last_use.store(_monotonic());
  if (hold) _llm_inflight.fetch_add(1);
  base::log_line("extractor loaded on demand");
  return started->url;
}

std::optional<std::string> ModelPool::extractor_unfit() {
  const std::optional<ExtractorUnfit> unfit = _extractor_unfit.snapshot();
  if (!unfit || mr::sizes_generation(unfit->url) != unfit->sizes_generation) return std::nullopt;
  return unfit->words;
}

bool ModelPool::_extractor_warm() {
  if (!env_or_empty(pool::kLlmUrlEnv).empty()) return true;
  // Without _extractor_lock, which a start holds through its health wait: a
  // request that asks (a remembered fact) must not wait for one.
  return server_running(_extractor.snapshot());
}

std::optional<std::string> ModelPool::_extractor_complete(const std::string& prompt, bool spawn,
                                                          const ExtractorCompleteOptions& opts) {
  return _extractor_complete(mr::PromptParts{mr::fixed_part(prompt)}, spawn, opts);
}

std::optional<std::string> ModelPool::_extractor_complete(const mr::PromptParts& prompt, bool spawn,
                                                          const ExtractorCompleteOptions& opts) {
  // Past its request's deadline a completion is not asked for: it could
  // only be cut off, and would say nothing of the extractor.
  if (const std::optional<std::chrono::steady_clock::time_point> by = mr::request_deadline();
      by && std::chrono::steady_clock::now() >= *by) {
    return std::nullopt;
  }
  std::optional<std::string> url = _extractor_url(spawn, /*hold=*/true);
  if (!url) return std::nullopt;
  const std::string outside = env_or_empty(pool::kLlmUrlEnv);

  // The hold ends on every path, also when the completion throws.
  struct Release {
    ModelPool& pool;
    ~Release() {
      const double now = _monotonic();
      std::lock_guard<EngineLock> lock(pool._extractor_lock);
      pool._llm_inflight.store(std::max(0, pool._llm_inflight.load() - 1));
      pool._extractor_last_use.store(now);
    }
  } release{*this};

  const double timeout = opts.timeout.value_or(EXTRACT_TIMEOUT_SEC);
  const long long max_tokens =
      opts.max_tokens && *opts.max_tokens != 0 ? *opts.max_tokens : pool::kDefaultCompletionTokens;
  // A time-out of 0 gives up at once; the HTTP layer would read it as "no
  // limit" and wait for ever.
  if (!(timeout > 0)) return std::nullopt;
  check_engine_locks("an extractor completion");
  const bool named = !outside.empty() && *url == outside;
  mr::FitCall call;
  call.max_tokens = max_tokens;
  call.timeout = timeout;
  if (!named) call.started_context = pool::kExtractorCtxPerSlot;
  const mr::FittedCompletion got = mr::complete_fitted(*url, prompt, call);
  std::optional<std::string> too_long;
  if (got.too_long) {
    mr::FittedCompletion said = got;
    // The context named is the largest any such prompt needed here, so the
    // reply, the status and the log name one figure, and it fits them all.
    if (opts.required && got.needed) said.needed = largest_need(*url, *got.needed);
    too_long = pool::completion_problem(ModelRole::kExtractor, *url, opts.task, said);
    tell_too_long(*url, opts.task, *too_long, opts.required ? said.needed : std::nullopt);
  } else if (opts.required) {
    _extractor_needs.with([&](std::map<std::string, long long>& needs) { needs.erase(*url); });
  }
  if (opts.required) {
    std::optional<ExtractorUnfit> now;
    if (too_long) now = ExtractorUnfit{*too_long, *url, mr::sizes_generation(*url)};
    _extractor_unfit.with([&](std::optional<ExtractorUnfit>& unfit) { unfit = std::move(now); });
  }
  // A server somebody else runs is never probed: its calls are all the
  // daemon learns of it. One that refused a prompt for its size answers.
  if (named) note_extractor_call(outside, got.too_long ? "" : got.failure);
  return got.answer;
}

std::vector<std::string> ModelPool::_extractor_windows(const std::string& head, const std::string& window,
                                                       long long max_tokens, bool spawn) {
  const std::optional<std::string> url = _extractor_url(spawn);
  if (!url) return {window};
  const std::string outside = env_or_empty(pool::kLlmUrlEnv);
  mr::FitCall call;
  call.max_tokens = max_tokens;
  if (outside.empty() || *url != outside) call.started_context = pool::kExtractorCtxPerSlot;
  return mr::split_to_fit(*url, head, window, call);
}

void ModelPool::tell_too_long(const std::string& url, std::string_view task, const std::string& problem,
                              std::optional<long long> needed) {
  const bool first = _too_long_told.with([&](std::set<std::string>& told) {
    std::string key = url + "\n" + std::string(task);
    if (needed) {
      key += '\n';
      key += std::to_string(*needed);
    }
    return told.insert(std::move(key)).second;
  });
  if (first) base::log_line(problem);
}

long long ModelPool::largest_need(const std::string& url, long long needed) {
  return _extractor_needs.with([&](std::map<std::string, long long>& needs) {
    long long& most = needs[url];
    most = std::max(most, needed);
    return most;
  });
}

void ModelPool::note_extractor_call(const std::string& url, const std::string& failure) {
  // A call that got no answer asks why: a server that is loading its model
  // answers so at once, and is then checked again within seconds.
  const bool loading = !failure.empty() && mr::_llm_probe(url) == mr::Health::kLoading;
  const double now = _monotonic();
  const bool tell = with_record(ModelRole::kExtractor, [&](ModelRecord& st) {
    const bool was_failing = !st.call_error.value_or("").empty();
    const bool was_loading = st.url_loading.value_or(false);
    st.call_error = failure;
    st.url_loading = loading;
    if (loading) st.next = now + pool::kEnvLoadingRecheckSec;
    return !failure.empty() && (!was_failing || loading != was_loading);
  });
  if (tell) {
    base::log_line(loading ? pool::url_problem(ModelRole::kExtractor, url, true)
                           : pool::call_problem(ModelRole::kExtractor, url, failure));
  }
}

bool ModelPool::recheck_loading_extractor() {
  const std::string url = env_or_empty(pool::kLlmUrlEnv);
  if (url.empty()) return false;
  const double now = _monotonic();
  struct Seen {
    bool loading = false;
    bool due = false;
  };
  const Seen seen = with_record(ModelRole::kExtractor, [&](ModelRecord& st) {
    return Seen{st.url_loading.value_or(false), now >= st.next.value_or(0.0)};
  });
  if (!seen.loading) return false;
  if (!seen.due) return true;
  const mr::Health health = mr::_llm_probe(url);
  with_record(ModelRole::kExtractor, [&](ModelRecord& st) {
    if (health == mr::Health::kUnknown) {
      st.next = now + pool::kProbeUnknownRecheckSec;
      return;
    }
    st.next = now + pool::kEnvLoadingRecheckSec;
    if (health == mr::Health::kLoading) return;
    // Loaded, or gone: what the last call met is over either way. A server
    // that serves now is taken as the next call would find it; one that
    // went away is what the last call's failure says.
    st.url_loading = false;
    if (health == mr::Health::kHealthy) st.call_error = "";
  });
  return health == mr::Health::kLoading || health == mr::Health::kUnknown;
}

}  // namespace tamberlow::recall_daemon
