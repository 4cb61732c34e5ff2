#include "engine/hooks/recall_daemon/models/role_problems.h"

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/endpoint.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/models/pool_constants.h"
#include "engine/hooks/recall_daemon/models/pool_support.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlow::recall_daemon::pool {

namespace {

constexpr const char* kReaderGgufEnv = "TAMBERLOW_READER_GGUF";

// The variables a role is configured by. The reader has no URL of its own,
// and its file may also come from the models folder.
struct RoleVars {
  const char* url_env;
  const char* gguf_env;
};

RoleVars vars_of(ModelRole role) {
  switch (role) {
    case ModelRole::kEmbed:
      return {kEmbedUrlEnv, kEmbedGgufEnv};
    case ModelRole::kRerank:
      return {kRerankUrlEnv, kRerankGgufEnv};
    case ModelRole::kExtractor:
      return {kLlmUrlEnv, kExtractorGgufEnv};
    case ModelRole::kReader:
      break;
  }
  return {nullptr, kReaderGgufEnv};
}

// The role's model file as the pool would start it.
std::string model_file(ModelRole role) {
  if (role == ModelRole::kReader) return reader_setup::reader_gguf();
  return env_or_empty(vars_of(role).gguf_env);
}

// What to do, for every cause at once: the variables to set, then a new
// start (the daemon reads them from its own environment).
std::string set_up_step(ModelRole role) {
  const std::string_view name = role_name(role);
  const RoleVars vars = vars_of(role);
  std::string step = fmt::format("make {} name the model server program and {} the {} model file", kLlmBinEnv,
                                 vars.gguf_env, name);
  if (vars.url_env != nullptr) step += fmt::format(" (or {} a server that runs)", vars.url_env);
  if (role == ModelRole::kReader) step += " (or put it in the models folder as reader/model.gguf)";
  step += ", then start the daemon again";
  // The stand-in serves these two roles only.
  if (role == ModelRole::kEmbed || role == ModelRole::kRerank) {
    step += "; bash scripts/run does so with stand-in models";
  }
  return step;
}

// The step for a program that is there but cannot be run.
std::string runnable_step(const std::string& bin) {
  return fmt::format("make it runnable (chmod +x {}), or make {} name one that runs; the daemon takes it up by itself",
                     bin, kLlmBinEnv);
}

}  // namespace

std::optional<std::string> program_problem(const std::string& bin) {
  struct stat st {};
  if (!base::file_status(bin, st)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  // The daemon's own user and groups, as an exec would check them.
  if (::faccessat(AT_FDCWD, bin.c_str(), X_OK, AT_EACCESS) != 0) {
    return std::string("it has no execute permission for this user");
  }
  return std::nullopt;
}

std::optional<std::string> setup_problem(ModelRole role) {
  const RoleVars vars = vars_of(role);
  if (vars.url_env != nullptr && !env_or_empty(vars.url_env).empty()) return std::nullopt;

  const std::string_view name = role_name(role);
  std::vector<std::string> causes;
  const std::string bin = env_or_empty(kLlmBinEnv);
  if (bin.empty()) {
    causes.push_back(fmt::format("{} (the model server program) is not set", kLlmBinEnv));
  } else if (!base::file_exists(bin)) {
    causes.push_back(fmt::format("the model server program {} ({}) is missing", bin, kLlmBinEnv));
  }
  const std::optional<std::string> unrunnable = bin.empty() ? std::nullopt : program_problem(bin);
  if (unrunnable) {
    causes.push_back(fmt::format("the model server program {} ({}) cannot be run: {}", bin, kLlmBinEnv, *unrunnable));
  }
  const std::string gguf = model_file(role);
  if (gguf.empty() && role == ModelRole::kReader) {
    causes.push_back(fmt::format("{} (the reader model file) is not set and the models folder holds none",
                                 vars.gguf_env));
  } else if (gguf.empty()) {
    causes.push_back(fmt::format("{} (the {} model file) is not set", vars.gguf_env, name));
  } else if (!base::file_exists(gguf)) {
    causes.push_back(fmt::format("the {} model file {} ({}) is missing", name, gguf, vars.gguf_env));
  }
  if (causes.empty()) return std::nullopt;
  // A program that is there and only needs its permission says so alone.
  const std::string step = unrunnable && causes.size() == 1 ? runnable_step(bin) : set_up_step(role);
  return fmt::format("the {} model cannot start: {} \u2014 {}", name, base::join(causes, " and "), step);
}

std::string start_failed_problem(ModelRole role, const std::string& error) {
  return fmt::format(
      "the {} model server did not start: {} \u2014 check that \"{} -m {}\" runs; the daemon tries again within {} s",
      role_name(role), error, env_or_empty(kLlmBinEnv), model_file(role), static_cast<int>(kStartFailedBackoffSec));
}

namespace {

// What to do about a server named by URL that does not serve.
std::string url_step(ModelRole role) {
  return fmt::format("start it, or start the daemon again with {} naming one that runs", vars_of(role).url_env);
}

}  // namespace

std::string url_problem(ModelRole role, const std::string& url, bool loading, int status) {
  if (status != 0) {
    const char* var = vars_of(role).url_env;
    // A 404 is a path it does not serve: the URL names more than its root.
    const std::string step =
        status == 404
            ? fmt::format("make {} the server's base URL (such as http://127.0.0.1:8080), then start the daemon again",
                          var)
            : fmt::format("check the server's own log; the daemon asks it again by itself, or start the daemon "
                          "again with {} naming one that runs",
                          var);
    return fmt::format("the {} server at {} ({}) answered HTTP status {} to GET {} \u2014 {}", role_name(role), url, var,
                       status, model_runtime::endpoint(url, "/health"), step);
  }
  if (loading) {
    // Started already: what it needs is time, not a start.
    return fmt::format("the {} server at {} ({}) is loading its model \u2014 wait a few seconds; the daemon uses it "
                       "as soon as it serves",
                       role_name(role), url, vars_of(role).url_env);
  }
  return fmt::format("no {} server answers at {} ({}) \u2014 {}", role_name(role), url, vars_of(role).url_env,
                     url_step(role));
}

std::string unusable_problem(const std::string& url, const model_runtime::UnusableEmbedder& unusable) {
  const bool named = env_or_empty(kEmbedUrlEnv) == url;
  const std::string step =
      named ? fmt::format("check the model it serves, or start the daemon again with {} naming a server that gives "
                          "vectors of numbers",
                          kEmbedUrlEnv)
            : fmt::format("set {} to another embedding model and start the daemon again", kEmbedGgufEnv);
  return fmt::format(
      "the embed server at {}{} gave no usable vector for the last {} texts it was asked: it answered {} \u2014 {}; "
      "until it gives one, memories are ranked by their words",
      url, named ? fmt::format(" ({})", kEmbedUrlEnv) : std::string(), unusable.texts, unusable.what, step);
}

std::string program_failed_problem(ModelRole failed_role, const std::string& error) {
  const std::string bin = env_or_empty(kLlmBinEnv);
  return fmt::format(
      "the extractor model server cannot start for now: its program {} ({}) failed to start for the {} model "
      "in the last {} s: {} \u2014 check that \"{} -m {}\" runs; the daemon tries again by itself",
      bin, kLlmBinEnv, role_name(failed_role), static_cast<int>(kStartFailedBackoffSec), error, bin,
      model_file(ModelRole::kExtractor));
}

std::string call_problem(ModelRole role, const std::string& url, const std::string& failure) {
  return fmt::format("the {} server at {} ({}) gave no answer: {} \u2014 {}", role_name(role), url,
                     vars_of(role).url_env, failure, url_step(role));
}

std::string completion_problem(ModelRole role, const std::string& url, std::string_view task,
                               const model_runtime::FittedCompletion& got) {
  const std::string_view name = role_name(role);
  const bool named = role == ModelRole::kExtractor && env_or_empty(kLlmUrlEnv) == url && !url.empty();
  if (got.too_long) {
    const std::string at_least =
        got.needed ? fmt::format(" of at least {} tokens a slot", *got.needed) : std::string(" larger than its own");
    std::string step;
    if (named) {
      step = fmt::format("start it with a context{} (its -c is the context of all its slots together)", at_least);
    } else if (role == ModelRole::kExtractor) {
      step = fmt::format("name an extractor server with a context{} in {}", at_least, kLlmUrlEnv);
    } else {
      step = fmt::format("set {} to a reader model that takes a context{}", vars_of(role).gguf_env, at_least);
    }
    return fmt::format("the {} server at {} cannot take the prompt of {}: {} \u2014 {}", name, url, task, got.failure,
                       step);
  }
  if (!got.failure.empty()) {
    if (named) return call_problem(role, url, got.failure);
    return fmt::format(
        "the {} server at {} gave no answer to {}: {} \u2014 try again; if it keeps failing, start the daemon again, "
        "which starts the {} server anew",
        name, url, task, got.failure, name);
  }
  return fmt::format(
      "the {} server at {} answered {} with an empty text \u2014 try again; if it answers nothing again, set {} to "
      "another {} model",
      name, url, task, vars_of(role).gguf_env, name);
}

}  // namespace tamberlow::recall_daemon::pool

namespace tamberlow::recall_daemon {

std::string ModelPool::why_not_serving(ModelRole role) {
  // An embedder or reranker installed by the engine's user serves without
  // any server.
  if (role == ModelRole::kEmbed && _embedder.snapshot()) return "";
  if (role == ModelRole::kRerank && _reranker.snapshot()) return "";
  if (std::optional<std::string> problem = pool::setup_problem(role)) return *problem;
  const std::optional<ModelRecord> rec = slot(role).snapshot();
  const std::string_view name = role_name(role);
  auto start_failed = [&]() -> std::string {
    if (!rec || rec->start_error.value_or("").empty()) return "";
    // Mended since (made runnable, replaced): the next look-up starts it.
    if (rec->failed_start &&
        *rec->failed_start != pool::start_files(env_or_empty(pool::kLlmBinEnv), pool::model_file(role))) {
      return "";
    }
    return pool::start_failed_problem(role, *rec->start_error);
  };

  if (role == ModelRole::kExtractor) {
    // Too small for what it is for: no start or call mends that, but its
    // user may start it again with a larger context, which its /props
    // shows (asked again at most every few seconds).
    const std::string named = env_or_empty(pool::kLlmUrlEnv);
    if (!named.empty() && extractor_unfit()) {
      check_engine_locks("a look at the extractor's sizes");
      model_runtime::recheck_server_sizes(named, model_runtime::kPropsFreshSec);
    }
    if (std::optional<std::string> unfit = extractor_unfit()) return *unfit;
    // Probed only after a call that got no answer: such a call tells that
    // it does not serve, until one answers again or (when it was loading)
    // its health check finds it serving.
    if (const std::string url = env_or_empty(pool::kLlmUrlEnv); !url.empty()) {
      if (rec && rec->url_loading.value_or(false)) return pool::url_problem(role, url, true);
      const std::string failure = rec ? rec->call_error.value_or("") : "";
      return failure.empty() ? "" : pool::call_problem(role, url, failure);
    }
    // Started only when a capture needs it: not running is no problem.
    if (server_running(_extractor.snapshot())) return "";
    if (_monotonic() < _extractor_next.load()) return start_failed();
    // The program it would start just failed to start for another role.
    return program_failure_problem();
  }
  if (role == ModelRole::kReader) return "";

  const char* url_env = role == ModelRole::kEmbed ? pool::kEmbedUrlEnv : pool::kRerankUrlEnv;
  if (const std::string url = env_or_empty(url_env); !url.empty()) {
    if (rec && rec->url_loading.value_or(false)) return pool::url_problem(role, url, true);
    if (rec && rec->ok.has_value() && !*rec->ok) return pool::url_problem(role, url, false, rec->url_status.value_or(0));
    return role == ModelRole::kEmbed ? embedder_unusable().value_or("") : "";
  }
  if (rec && rec->proc_running()) return role == ModelRole::kEmbed ? embedder_unusable().value_or("") : "";
  if (!rec) return "";
  if (rec->loading.value_or(false)) {
    return fmt::format("the {} model server is starting \u2014 try again in a few seconds", name);
  }
  if (std::string failed = start_failed(); !failed.empty()) return failed;
  if (role == ModelRole::kRerank && !has_embedder(true)) {
    const bool embed_expected = !env_or_empty(pool::kEmbedUrlEnv).empty() || !env_or_empty(pool::kEmbedGgufEnv).empty();
    if (embed_expected) return "the rerank model server starts once the embed model serves: " + why_not_serving(ModelRole::kEmbed);
  }
  return "";
}

void ModelPool::note_program_start(ModelRole role, const std::string& program, const std::string& error) {
  std::optional<ProgramFailure> failure;
  if (!error.empty()) failure = ProgramFailure{role, program, base::file_stamp(program), error, _monotonic()};
  _program_failure.with([&](std::optional<ProgramFailure>& f) { f = std::move(failure); });
}

std::string ModelPool::program_failure_problem() {
  const std::optional<ProgramFailure> f = _program_failure.snapshot();
  if (!f || _monotonic() - f->at >= pool::kStartFailedBackoffSec) return "";
  // Another program since, or the same file changed (mended, replaced):
  // that failure says nothing of what would start now.
  const std::string bin = env_or_empty(pool::kLlmBinEnv);
  if (bin != f->program || base::file_stamp(bin) != f->stamp) return "";
  return pool::program_failed_problem(f->role, f->error);
}

std::string ModelPool::offline_hint() {
  if (std::string why = why_not_serving(ModelRole::kEmbed); !why.empty()) return why;
  if (has_embedder(true)) {
    return "the embed model server gave no vectors for this request \u2014 try again, and if it keeps happening, "
           "read the daemon's log";
  }
  return "no embed model serves yet \u2014 the \"reasons\" of the ping status and the daemon's log say why";
}

std::optional<std::string> ModelPool::embedder_unusable() {
  if (_embedder.snapshot()) return std::nullopt;
  const std::optional<std::string> url =
      _model_url(ModelRole::kEmbed, pool::kEmbedUrlEnv, pool::kEmbedGgufEnv, {}, /*observe=*/true);
  if (!url || url->empty()) return std::nullopt;
  const std::optional<model_runtime::UnusableEmbedder> unusable = model_runtime::unusable_embedder(*url);
  if (!unusable) return std::nullopt;
  return pool::unusable_problem(*url, *unusable);
}

bool ModelPool::embed_configured() {
  if (_embedder.snapshot()) return true;
  if (!env_or_empty(pool::kEmbedUrlEnv).empty()) return true;
  return !env_or_empty(pool::kLlmBinEnv).empty() && !env_or_empty(pool::kEmbedGgufEnv).empty();
}

}  // namespace tamberlow::recall_daemon
