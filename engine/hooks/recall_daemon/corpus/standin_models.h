// Model callables for tests and benchmarks, from the stand-in model server:
// over HTTP to one server started per process, or its hashed features and
// lexical scores in process, which give the same numbers without a socket.
#pragma once

#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/testing/testing.h"

#include <map>
#include <optional>
#include <string>

namespace tamberlow::recall_daemon::standin_models {

// The base URL of the stand-in server of this process, started at the first
// call and stopped at exit. A test that stops every server the process
// started (model_runtime::kill_spawned_llms) stops this one too: the next
// call starts it again, and the string the reference names then holds the
// new URL. Throws when it cannot be started.
const std::string& server_url();

// A stand-in server of the caller's own, for scripted completions: its
// files live in `dir` (the rules in "script.json", re-read on every request
// and free to be rewritten; "model.gguf" holding `model_text`; with
// `record_last`, the latest request body in "last.json"). The base URL, or
// "" when it did not start. Stopped by model_runtime::kill_spawned_llms.
std::string scripted_server(const tamberlow::testing::TempDir& dir, const base::Json& script,
                            const std::string& model_text = "\n", bool record_last = false);

// A stand-in server of the caller's own, started with the STANDIN_*
// switches in `env` (engine/standins/model_server/main.cc lists them) and
// the server arguments `args` (its sizes: "-c", "-np", ...); its model file
// lives in `dir`. The base URL, or "" when it did not start. Stopped by
// model_runtime::kill_spawned_llms.
std::string server_with(const tamberlow::testing::TempDir& dir, const std::map<std::string, std::string>& env,
                        const std::vector<std::string>& args = {});

// A scripted stand-in server of a test's own, for the extractor or the
// reader: one rule answers every prompt, and the latest request is kept.
// Killed with the object.
class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The base URL; "" when the server did not start.
  const std::string& url() const { return url_; }
  // Every prompt from now on gets `reply` (null: a null content).
  void answer(const base::Json& reply) const;
  // The latest prompt (the content of the request's last message); nullopt
  // when none came since forget_prompt.
  std::optional<std::string> last_prompt() const;
  void forget_prompt() const;

 private:
  tamberlow::testing::TempDir dir_;
  std::string url_;
  model_runtime::ServerProc proc_;
};

Embedder http_embedder(const std::string& url);
Reranker http_reranker(const std::string& url);

// The stand-in's own embedding (384 dimensions) and rerank scores, in process.
Embedder hashing_embedder();
Reranker lexical_reranker();

}  // namespace tamberlow::recall_daemon::standin_models
