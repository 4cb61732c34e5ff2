#include "engine/standins/model_server/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/standins/model_server/completion.h"
#include "engine/standins/model_server/features.h"
#include "engine/standins/model_server/rerank.h"

namespace tamberlow::standin {
namespace {

// Enough workers that tests can hold several delayed requests open at once.
constexpr std::size_t kWorkers = 16;

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"error", {{"code", status}, {"message", message}, {"type", "invalid_request_error"}}}});
}

Json usage(std::size_t prompt_tokens, std::size_t completion_tokens) {
  return Json{{"prompt_tokens", prompt_tokens},
              {"completion_tokens", completion_tokens},
              {"total_tokens", prompt_tokens + completion_tokens}};
}

// Texts of a list (or a single text) of JSON strings; false when any item
// is not a text.
bool texts_of(const Json& v, std::vector<std::string>* out) {
  if (v.is_string()) {
    out->push_back(v.get<std::string>());
    return true;
  }
  if (!v.is_array()) return false;
  for (const Json& item : v) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

class Handlers {
 public:
  explicit Handlers(const ServerConfig& cfg) : cfg_(cfg) {}

  void health(httplib::Response& res) {
    const int seen = probes_.fetch_add(1);
    if (cfg_.switches.never_healthy || seen < cfg_.switches.warmup_probes) {
      send_json(res, 503, Json{{"status", "loading"}});
      return;
    }
    send_json(res, 200, Json{{"status", "ok"}});
  }

  // Shared front of every model endpoint: remembers the body, waits the
  // configured delay and while the hold file exists, applies the forced
  // failure, parses the JSON.
  void model_endpoint(const httplib::Request& req, httplib::Response& res,
                      const std::function<void(const Json&, httplib::Response&)>& body) {
    remember(req.body);
    if (cfg_.switches.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.switches.delay_ms));
    // A test holds a caller inside the request (and whatever it holds
    // meanwhile) for as long as it needs, and lets it go at its sync point.
    while (!cfg_.switches.hold_file.empty() && std::filesystem::exists(cfg_.switches.hold_file)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (cfg_.switches.fail_status != 0) {
      send_error(res, cfg_.switches.fail_status, "stand-in forced failure");
      return;
    }
    Json doc = Json::parse(req.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      send_error(res, 400, "request body is not a JSON object");
      return;
    }
    try {
      body(doc, res);
    } catch (const std::exception& e) {
      send_error(res, 500, e.what());
    }
  }

  void embeddings(const Json& doc, httplib::Response& res) {
    const Json* input = nullptr;
    if (auto it = doc.find("input"); it != doc.end()) input = &*it;
    else if (auto c = doc.find("content"); c != doc.end()) input = &*c;
    std::vector<std::string> texts;
    if (input == nullptr || !texts_of(*input, &texts)) {
      send_error(res, 400, "\"input\" must be a text or a list of texts");
      return;
    }
    Json data = Json::array();
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      tokens += words(texts[i]).size();
      data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", embed_text(texts[i], cfg_.dim)}});
    }
    if (cfg_.switches.wrong_count && !data.empty()) data.erase(data.end() - 1);
    if (cfg_.switches.shuffle) std::reverse(data.begin(), data.end());
    send_json(res, 200,
              Json{{"object", "list"}, {"data", data}, {"model", cfg_.model_name}, {"usage", usage(tokens, 0)}});
  }

  void rerank_docs(const Json& doc, httplib::Response& res) {
    auto q = doc.find("query");
    auto d = doc.find("documents");
    std::vector<std::string> documents;
    if (q == doc.end() || !q->is_string() || d == doc.end() || !d->is_array() || !texts_of(*d, &documents)) {
      send_error(res, 400, "\"query\" must be a text and \"documents\" a list of texts");
      return;
    }
    std::vector<RerankResult> ranked = rerank(q->get<std::string>(), documents);
    if (auto t = doc.find("top_n"); t != doc.end() && t->is_number_integer() && t->get<long long>() >= 0) {
      const auto n = static_cast<std::size_t>(t->get<long long>());
      if (n < ranked.size()) ranked.resize(n);
    }
    if (cfg_.switches.wrong_count && !ranked.empty()) ranked.pop_back();
    if (cfg_.switches.shuffle) {
      std::sort(ranked.begin(), ranked.end(),
                [](const RerankResult& a, const RerankResult& b) { return a.index > b.index; });
    }
    Json results = Json::array();
    for (const RerankResult& r : ranked) results.push_back(Json{{"index", r.index}, {"relevance_score", r.score}});
    std::size_t tokens = words(q->get<std::string>()).size();
    for (const std::string& s : documents) tokens += words(s).size();
    send_json(res, 200, Json{{"model", cfg_.model_name}, {"object", "list"}, {"usage", usage(tokens, 0)},
                             {"results", results}});
  }

  void chat(const Json& doc, httplib::Response& res) {
    auto m = doc.find("messages");
    if (m == doc.end() || !m->is_array()) {
      send_error(res, 400, "\"messages\" must be a list");
      return;
    }
    const std::string prompt = prompt_text(*m);
    // Where the stand-in serves users rather than tests, its echo must never
    // pass for a model's answer: an empty content is what every caller
    // already takes as "nothing".
    Json content = cfg_.switches.silent_chat ? Json("") : Json(default_reply(last_user_text(*m)));
    if (!cfg_.switches.script_file.empty()) {
      std::vector<Rule> rules;
      std::string error;
      // Read on every request so a test can change the script between calls.
      if (!load_script(cfg_.switches.script_file, &rules, &error)) {
        send_error(res, 500, error);
        return;
      }
      if (auto hit = scripted_reply(rules, prompt)) content = *hit;
    }
    const std::size_t completion_tokens = content.is_string() ? words(content.get<std::string>()).size() : 0;
    Json message{{"role", "assistant"}, {"content", content}};
    Json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
    send_json(res, 200,
              Json{{"id", "chatcmpl-standin-" + std::to_string(++completions_)},
                   {"object", "chat.completion"},
                   {"created", static_cast<long long>(std::time(nullptr))},
                   {"model", cfg_.model_name},
                   {"choices", Json::array({choice})},
                   {"usage", usage(words(prompt).size(), completion_tokens)}});
  }

 private:
  // Written through a temporary name and renamed, so a reader never sees
  // half a body.
  void remember(const std::string& body) {
    const std::string& path = cfg_.switches.last_request_file;
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(file_mu_);
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << body;
      if (!out) {
        std::fprintf(stderr, "model_server: cannot write %s\n", tmp.c_str());
        return;
      }
    }
    std::rename(tmp.c_str(), path.c_str());
  }

  const ServerConfig& cfg_;
  std::atomic<int> probes_{0};
  std::atomic<long long> completions_{0};
  std::mutex file_mu_;
};

}  // namespace

int serve(const ServerConfig& cfg) {
  httplib::Server svr;
  Handlers h(cfg);
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

  svr.Get("/health", [&](const httplib::Request&, httplib::Response& res) { h.health(res); });
  svr.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    h.model_endpoint(req, res, [&](const Json& d, httplib::Response& r) { h.embeddings(d, r); });
  });
  for (const char* path : {"/v1/rerank", "/rerank"}) {
    svr.Post(path, [&](const httplib::Request& req, httplib::Response& res) {
      h.model_endpoint(req, res, [&](const Json& d, httplib::Response& r) { h.rerank_docs(d, r); });
    });
  }
  svr.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    h.model_endpoint(req, res, [&](const Json& d, httplib::Response& r) { h.chat(d, r); });
  });

  if (!svr.bind_to_port(cfg.args.host.c_str(), cfg.args.port)) {
    std::fprintf(stderr, "model_server: cannot listen on %s:%d\n", cfg.args.host.c_str(), cfg.args.port);
    return 1;
  }
  svr.listen_after_bind();
  return 0;
}

}  // namespace tamberlow::standin
