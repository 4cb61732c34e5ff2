// The retrieval ops of the router: "retrieve", the context block injected
// before a prompt (and the recall tool's answer); "deep_recall", the deep
// context of a hard question; "ask", the reader model's answer to one. The
// handlers stay thin: key reads and one engine call. "retrieve" adds one
// availability check that never waits for a model server, and a time by
// which its rerank ends, since the prompt hook waits only 2.0 s. The tools'
// requests wait for vectors and a rerank within their own minute, and say
// when they ranked without some vectors.
#include "engine/base/env.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/corpus/vector_making.h"
#include "engine/hooks/recall_daemon/corpus/vector_wait.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/project_loads.h"
#include "engine/hooks/recall_daemon/daemon/served_projects.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

std::chrono::milliseconds rerank_wait(double product) {
  const double sec = base::stretched_seconds(RERANK_WAIT_VAR, product, 60.0);
  return std::chrono::milliseconds(static_cast<long long>(sec * 1000.0));
}

std::string partial_words(const RankedWithout& r) {
  const std::string head =
      fmt::format("{} of {} memories had no vector yet, so they were ranked without their likeness to the query: ",
                  r.without, r.of);
  if (r.under_way) {
    return head + "their vectors are being made (ping shows \"vectors_under_way\"); ask again once they are made "
                  "for a ranking of all of them";
  }
  return head + "the embed server did not make them (the daemon's log says why); the next request asks for them again";
}

}  // namespace

std::chrono::milliseconds retrieve_rerank_wait() {
  return rerank_wait(std::chrono::duration<double>(RETRIEVE_RERANK_WAIT).count());
}

std::chrono::milliseconds tool_rerank_wait() { return rerank_wait(TOOL_RERANK_WAIT_SEC); }

double tool_vector_wait() {
  return base::stretched_seconds(VECTOR_WAIT_VAR, TOOL_VECTOR_WAIT_SEC, VECTOR_WAIT_CAP_SEC);
}

Json tool_reply(std::chrono::steady_clock::time_point began, const std::function<Json()>& run) {
  const ToolVectorWait wait(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(tool_vector_wait())));
  Json reply = run();
  const RankedWithout without = wait.ranked_without();
  if (without.without == 0 || !reply.is_object() || reply.contains("error")) return reply;
  const std::string words = partial_words(without);
  auto block = reply.find("block");
  if (block == reply.end() || !block->is_string()) {
    reply[std::string(PARTIAL_RANKING_KEY)] = words;
    return reply;
  }
  std::string& text = block->get_ref<std::string&>();
  if (!text.empty()) text += "\n";
  text += "(" + words + ")";
  return reply;
}

Json op_retrieve(MemoryEngine& engine, const OpRequest& r) {
  const auto began = std::chrono::steady_clock::now();
  if (!engine.has_embedder()) {
    return {{"error", "models-offline"}, {"unavailable", true}, {"block", ""}, {"hint", engine.offline_hint()}};
  }
  const Json& req = r.req;
  const bool prompt = req.contains("context");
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
  if (prompt) {
    opts.rerank_by = std::chrono::steady_clock::now() + retrieve_rerank_wait();
  } else {
    opts.rerank_by = began + tool_rerank_wait();
  }
  auto block = [&] { return Json{{"block", engine.retrieve(ws, root, query, opts)}}; };
  Json reply = prompt ? block() : tool_reply(began, block);
  load.reset();
  if (!root.empty()) served_projects().note(root, base::now_unix());
  return reply;
}

Json op_ask(MemoryEngine& engine, const OpRequest& r) {
  const auto began = std::chrono::steady_clock::now();
  const Json& req = r.req;
  AskOptions opts;
  // Only the connection's own event cancels: a "__cancel__" key sent by a
  // client is data, never taken for it.
  opts.cancel = r.cancel;
  const Json ws = ws_keep_null(req);
  const std::string root = text_key(req, "root");
  const std::string question = text_key(req, "question");
  opts.budget = request_whole(req, "budget", ASK_DEFAULT_BUDGET);
  return tool_reply(began, [&] { return engine.ask(ws, root, question, opts); });
}

Json op_deep_recall(MemoryEngine& engine, const OpRequest& r) {
  const auto began = std::chrono::steady_clock::now();
  const Json& req = r.req;
  const Json ws = ws_keep_null(req);
  const std::string root = text_key(req, "root");
  const std::string query = text_key(req, "query");
  RetrieveIterOptions opts;
  opts.budget = DEEP_RECALL_OP_BUDGET;
  opts.agent = req.value("agent", Json(nullptr));
  opts.force_deep = true;
  return tool_reply(began, [&] { return Json{{"block", engine.retrieve_iter(ws, root, query, opts)}}; });
}

}  // namespace tamberlow::recall_daemon
