// The retrieval ops of the router: "retrieve", the context block injected
// before a prompt (and the recall tool's answer); "deep_recall", the deep
// context of a hard question; "ask", the reader model's answer to one. The
// handlers stay thin: key reads and one engine call. "retrieve" adds one
// availability check that never waits for a model server, and a time by
// which its rerank ends, since the prompt hook waits only 2.0 s.
#include "engine/base/env.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/project_loads.h"
#include "engine/hooks/recall_daemon/daemon/served_projects.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <chrono>
#include <optional>
#include <string>

namespace tamberlow::recall_daemon {

std::chrono::milliseconds retrieve_rerank_wait() {
  const double product = std::chrono::duration<double>(RETRIEVE_RERANK_WAIT).count();
  const double sec = base::stretched_seconds(RERANK_WAIT_VAR, product, 60.0);
  return std::chrono::milliseconds(static_cast<long long>(sec * 1000.0));
}

Json op_retrieve(MemoryEngine& engine, const OpRequest& r) {
  if (!engine.has_embedder()) {
    return {{"error", "models-offline"}, {"unavailable", true}, {"block", ""}, {"hint", engine.offline_hint()}};
  }
  const Json& req = r.req;
  const Json ws = ws_keep_null(req);
  const std::string root = text_key(req, "root");
  const std::string query = text_key(req, "query");
  RetrieveOptions opts;
  opts.budget = request_whole(req, "budget", entry_vault::DEFAULT_BUDGET);
  opts.agent = req.value("agent", Json(nullptr));
  opts.context = req.value("context", Json(nullptr));
  // The block is all this request answers: its traces may wait for the reply.
  opts.traces_after_reply = true;
  // A project read for the first time since the start is said to be
  // loading while it is read (a client that waited asks).
  std::optional<ProjectLoad> load;
  try {
    if (!root.empty() && !engine.loaded(root)) load.emplace(base::canonical_dir(root));
  } catch (const std::exception&) {
    // The retrieval reads the same folders and says what fails.
  }
  opts.rerank_by = std::chrono::steady_clock::now() + retrieve_rerank_wait();
  Json reply = {{"block", engine.retrieve(ws, root, query, opts)}};
  load.reset();
  if (!root.empty()) served_projects().note(root, base::now_unix());
  return reply;
}

Json op_ask(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  AskOptions opts;
  // Only the connection's own event cancels: a "__cancel__" key sent by a
  // client is data, never taken for it.
  opts.cancel = r.cancel;
  const Json ws = ws_keep_null(req);
  const std::string root = text_key(req, "root");
  const std::string question = text_key(req, "question");
  opts.budget = request_whole(req, "budget", ASK_DEFAULT_BUDGET);
  return engine.ask(ws, root, question, opts);
}

Json op_deep_recall(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const Json ws = ws_keep_null(req);
  const std::string root = text_key(req, "root");
  const std::string query = text_key(req, "query");
  RetrieveIterOptions opts;
  opts.budget = DEEP_RECALL_OP_BUDGET;
  opts.agent = req.value("agent", Json(nullptr));
  opts.force_deep = true;
  return {{"block", engine.retrieve_iter(ws, root, query, opts)}};
}

}  // namespace tamberlow::recall_daemon
