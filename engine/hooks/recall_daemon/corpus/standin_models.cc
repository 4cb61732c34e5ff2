/*
 * Supplies embedders and rerankers for tests in two forms: closures that call a model server over
 * HTTP, and closures that compute the same kind of answer in process. Servers start through one
 * helper that writes the model file into a temporary folder and passes switches by environment;
 * the scripted starts add a rules file there. A scripted server and its test then talk through
 * files in that folder: the test rewrites the rules, and reads back the last request.
 */
#include "engine/hooks/recall_daemon/corpus/standin_models.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/standins/model_server/features.h"
#include "engine/standins/model_server/rerank.h"
#include "engine/testing/testing.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tamberlow::recall_daemon::standin_models {

namespace mr = model_runtime;

const std::string& server_url() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // The folder goes at exit, after the server (registered after it).
  static tamberlow::testing::TempDir dir;
  static mr::ServerProc* proc = [] {
    std::atexit(mr::kill_spawned_llms);
    return new mr::ServerProc;
  }();
  static std::string* url = new std::string;  // outlives every reference handed out
  // Holds at the first call and again once the process has ended; otherwise the running server's
  // URL is returned as it is.
  if (!*proc || (*proc)->poll()) {
    auto h = mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), dir.write("model.gguf", "weights\n"), {});
    if (!h) throw std::runtime_error("the stand-in model server did not start");
    *proc = h->proc;
    *url = h->url;
  }
  return *url;
}

namespace {

std::optional<mr::LlmServerHandle> start_with(const tamberlow::testing::TempDir& dir,
                                              const std::map<std::string, std::string>& env,
                                              const std::string& model_text,
                                              const std::vector<std::string>& args = {}) {
  // The server reads its switches from its environment, which it inherits
  // at the start.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  auto h = mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), dir.write("model.gguf", model_text), args);
  // Dropped once the spawn has returned, so that a server started later does not inherit this
  // one's switches.
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  return h;
}

std::optional<mr::LlmServerHandle> start_scripted(const tamberlow::testing::TempDir& dir, const base::Json& script,
                                                  const std::string& model_text, bool record_last) {
  // The rules are on disk before the server starts, and the variable carries their path, not their
  // text.
  std::map<std::string, std::string> env{{"STANDIN_SCRIPT", dir.write("script.json", script.dump())}};
  if (record_last) env["STANDIN_LAST_REQUEST_FILE"] = dir.file("last.json");
  return start_with(dir, env, model_text);
}

}  // namespace

std::string server_with(const tamberlow::testing::TempDir& dir, const std::map<std::string, std::string>& env,
                        const std::vector<std::string>& args) {
  auto h = start_with(dir, env, "weights\n", args);
  return h ? h->url : "";
}

std::string scripted_server(const tamberlow::testing::TempDir& dir, const base::Json& script,
                            const std::string& model_text, bool record_last) {
  auto h = start_scripted(dir, script, model_text, record_last);
  return h ? h->url : "";
}

// Starts with an empty rule list, so a test calls answer() before it prompts. When the start
// fails, url_ stays empty and proc_ null, which the destructor checks.
ScriptedServer::ScriptedServer() {
  if (auto h = start_scripted(dir_, base::Json::array(), "\n", /*record_last=*/true)) {
    url_ = h->url;
    proc_ = h->proc;
  }
}

// The kill runs in the destructor's body, before the members go, so dir_ is still there while the
// process is being stopped.
ScriptedServer::~ScriptedServer() {
  if (proc_) proc_->kill();
}

void ScriptedServer::answer(const base::Json& reply) const {
  // The whole script is replaced, so an earlier reply cannot linger beside the new one:
  // answer("ok") leaves [{"match":"","reply":"ok"}].
  dir_.write("script.json", base::Json::array({{{"match", ""}, {"reply", reply}}}).dump());
}

std::optional<std::string> ScriptedServer::last_prompt() const {
  const std::optional<std::string> body = base::read_file(dir_.file("last.json"));
  if (!body) return std::nullopt;
  const std::optional<base::Json> req = base::parse_json(*body);
  if (!req) return std::nullopt;
  // Needs a non-empty "messages" list whose last content is a string; for a system message
  // followed by a user message this gives the user's text.
  return (*req)["messages"].back()["content"].get<std::string>();
}

// The result of the removal is ignored, since a file that is not there is already the state
// wanted.
void ScriptedServer::forget_prompt() const { std::remove(dir_.file("last.json").c_str()); }

Embedder http_embedder(const std::string& url) {
  // The URL is captured by value: an embedder made before server_url() restarts its server keeps
  // the old address, and a new one has to be made.
  return [url](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
    auto got = mr::_llm_embed(url, texts);
    if (!got) return std::nullopt;
    std::vector<Embedding> out;
    out.reserve(got->size());
    for (const auto& v : *got) out.emplace_back(v.begin(), v.end());
    return out;
  };
}

Reranker http_reranker(const std::string& url) {
  return [url](const std::vector<std::pair<std::string, std::string>>& pairs) { return mr::_llm_rerank(url, pairs); };
}

Embedder hashing_embedder() {
  return [](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
    std::vector<Embedding> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) {
      std::vector<double> v = standin::embed_text(t, standin::kDefaultDim);
      out.emplace_back(v.begin(), v.end());
    }
    return out;
  };
}

Reranker lexical_reranker() {
  return [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<double> scores(pairs.size(), 0.0);
    // Returns before pairs.front(), which must not be called on an empty vector.
    if (pairs.empty()) return scores;
    std::vector<std::string> docs;
    docs.reserve(pairs.size());
    for (const auto& p : pairs) docs.push_back(p.second);
    // Scores every document against the first pair's query, so a batch must share one query.
    // Results are placed by index, whatever order they come in: of three documents, results for 2
    // (0.9) and 0 (0.4) give {0.4, 0.0, 0.9}.
    for (const standin::RerankResult& r : standin::rerank(pairs.front().first, docs)) scores[r.index] = r.score;
    return scores;
  };
}

}  // namespace tamberlow::recall_daemon::standin_models
