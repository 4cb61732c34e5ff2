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
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "engine/standins/model_server/answer_shape.h"
#include "engine/standins/model_server/completion.h"
#include "engine/standins/model_server/features.h"
#include "engine/standins/model_server/limits.h"
#include "engine/standins/model_server/request_log.h"
#include "engine/standins/model_server/rerank.h"
#include "engine/standins/model_server/slots.h"
#include "engine/standins/model_server/tokenizer.h"

namespace tamberlow::standin {
namespace {

using Clock = std::chrono::steady_clock;

// A thread for each connection: requests waiting for a slot (or held by a
// test) never keep /health, /props or /tokenize from being answered.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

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

// An optional true/false field: false when it is there and not a boolean.
bool flag_of(const Json& doc, const char* key, bool* out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// A model request once its body is read: what it counts, and how it is
// answered once it holds a slot.
struct Job {
  std::size_t inputs = 0;            // texts or documents; 0 for a completion
  std::vector<std::size_t> counts;   // tokens of each input or pair, or of the prompt
  bool prompt = false;               // a completion: its count meets the context only
  bool bulk = false;                 // an embedding request of two or more texts
  bool rejected = false;             // an input the switches reject for another cause than its size
  std::function<void(httplib::Response&)> answer;

  std::size_t total() const { return std::accumulate(counts.begin(), counts.end(), std::size_t{0}); }
};

// Reads a model request's body into a Job; nullopt once it has answered
// a malformed request itself.
using JobReader = std::function<std::optional<Job>(const Json&, httplib::Response&)>;

class Handlers {
 public:
  explicit Handlers(const ServerConfig& cfg) : cfg_(cfg), slots_(cfg.args.sizes.slots) {}

  void health(httplib::Response& res) {
    if (loading()) {
      send_loading(res);
      return;
    }
    const int seen = probes_.fetch_add(1);
    if (cfg_.switches.never_healthy || seen < cfg_.switches.warmup_probes) {
      send_json(res, 503, Json{{"status", "loading"}});
      return;
    }
    send_json(res, 200, Json{{"status", "ok"}});
  }

  void metrics(httplib::Response& res) {
    if (loading()) {
      send_loading(res);
      return;
    }
    res.status = 200;
    res.set_content("# TYPE llamacpp:requests_processing gauge\nllamacpp:requests_processing " +
                        std::to_string(slots_.processing()) +
                        "\n# TYPE llamacpp:requests_deferred gauge\nllamacpp:requests_deferred " +
                        std::to_string(slots_.deferred()) + "\n",
                    "text/plain; version=0.0.4");
  }

  void props(const httplib::Request& req, httplib::Response& res) {
    logged(req, res, [&](LogLine&) {
      if (cfg_.switches.no_props) {
        send_error(res, 404, "File Not Found");
        return;
      }
      const Sizes s = sizes();
      send_json(res, 200,
                Json{{"default_generation_settings", {{"n_ctx", s.slot_ctx()}}},
                     {"total_slots", s.slots},
                     {"n_ubatch", s.ubatch},
                     {"n_batch", s.batch},
                     {"model_path", cfg_.args.model}});
    });
  }

  void tokenize(const httplib::Request& req, httplib::Response& res) {
    logged(req, res, [&](LogLine& line) {
      Json doc = Json::parse(req.body, nullptr, false);
      bool add_special = false, with_pieces = false;
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("content") || !doc["content"].is_string() ||
          !flag_of(doc, "add_special", &add_special) || !flag_of(doc, "with_pieces", &with_pieces)) {
        send_error(res, 400, "\"content\" must be a text; \"add_special\" and \"with_pieces\" true or false");
        return;
      }
      const std::string content = doc["content"].get<std::string>();
      const auto token = [&](int id, std::string_view piece) {
        return with_pieces ? Json{{"id", id}, {"piece", piece}} : Json(id);
      };
      Json tokens = Json::array();
      if (add_special) tokens.push_back(token(kBosId, ""));
      for (std::string_view piece : token_pieces(content)) tokens.push_back(token(token_id(piece), piece));
      line.tokens = line.max_tokens = tokens.size();
      send_json(res, 200, Json{{"tokens", tokens}});
    });
  }

  // Shared path of every model endpoint: remembers the body, waits the
  // configured delay, applies the forced failure, reads the request,
  // refuses what does not fit, then serves it in a slot (held while the
  // hold file exists and for its time per token).
  void model_endpoint(const httplib::Request& req, httplib::Response& res, const JobReader& read) {
    logged(req, res, [&](LogLine& line) {
      remember(req.body);
      if (!cfg_.switches.request_bodies.empty() &&
          !append_body_line(cfg_.switches.request_bodies, req.path, req.body)) {
        std::fprintf(stderr, "model_server: cannot append to %s\n", cfg_.switches.request_bodies.c_str());
      }
      // A proxy in front of the server refuses this one, whatever it holds.
      const std::vector<long long>& proxy413_at = cfg_.switches.proxy413_at;
      if (std::find(proxy413_at.begin(), proxy413_at.end(), ++model_requests_) != proxy413_at.end()) {
        res.status = 413;
        res.set_content(in_words(Refusal{}, "proxy413").html, "text/html");
        line.refused = "proxy";
        return;
      }
      if (cfg_.switches.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.switches.delay_ms));
      if (cfg_.switches.fail_status != 0) {
        send_error(res, cfg_.switches.fail_status, "stand-in forced failure");
        return;
      }
      Json doc = Json::parse(req.body, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        send_error(res, 400, "request body is not a JSON object");
        return;
      }
      std::optional<Job> job;
      if (!guarded(res, [&] { job = read(doc, res); }) || !job) return;
      line.inputs = job->inputs;
      line.tokens = job->total();
      line.max_tokens = job->counts.empty() ? 0 : *std::max_element(job->counts.begin(), job->counts.end());
      const Sizes sizes = this->sizes();
      if (job->rejected) {
        send_rejected(res);
        return;
      }
      if (auto refusal = job->prompt ? refuse_prompt(sizes, line.tokens) : refuse_inputs(sizes, job->counts)) {
        const Refusal said = in_words(*refusal, cfg_.switches.refusal);
        if (said.html.empty()) {
          send_json(res, said.status, said.body);
        } else {
          res.status = said.status;
          res.set_content(said.html, "text/html");
        }
        line.refused = "size";
        return;
      }
      const Clock::time_point arrived = Clock::now();
      SlotHold slot(slots_);
      const Clock::time_point admitted = Clock::now();
      line.queued_ms = std::chrono::duration_cast<std::chrono::milliseconds>(admitted - arrived).count();
      // A test holds a request in its slot (and whatever its caller holds
      // meanwhile) for as long as it needs, and lets it go at its sync point;
      // bulk embedding alone, to see what a client does beside it.
      auto held = [](const std::string& file) { return !file.empty() && std::filesystem::exists(file); };
      while (held(cfg_.switches.hold_file) || (job->bulk && held(cfg_.switches.hold_bulk_file))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double compute_ms = cfg_.switches.ms_per_token * static_cast<double>(line.tokens);
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(compute_ms));
      guarded(res, [&] { job->answer(res); });
      line.served_ms = ms_since(admitted);
    });
  }

  std::optional<Job> embeddings(const Json& doc, httplib::Response& res) {
    const Json* input = nullptr;
    if (auto it = doc.find("input"); it != doc.end()) input = &*it;
    else if (auto c = doc.find("content"); c != doc.end()) input = &*c;
    std::vector<std::string> texts;
    if (input == nullptr || !texts_of(*input, &texts)) {
      send_error(res, 400, "\"input\" must be a text or a list of texts");
      return std::nullopt;
    }
    Job job;
    job.inputs = texts.size();
    job.bulk = texts.size() > 1;
    const Switches& sw = cfg_.switches;
    const auto holds = [](const std::string& text, const std::string& marker) {
      return !marker.empty() && text.find(marker) != std::string::npos;
    };
    const Sizes now = sizes();
    for (const std::string& t : texts) {
      // Inputs are taken one after another: the first that cannot be taken
      // fails the request, whether for its size or for another cause.
      if (!job.rejected && holds(t, sw.reject_text) && refuse_inputs(now, job.counts) == std::nullopt) {
        job.rejected = true;
      }
      job.counts.push_back(count_tokens(t) + kEmbedMarks);
    }
    job.answer = [this, texts = std::move(texts), tokens = job.total(), holds](httplib::Response& r) {
      const Switches& sw = cfg_.switches;
      const bool zeros = !sw.zero_vectors_file.empty() && std::filesystem::exists(sw.zero_vectors_file);
      Json data = Json::array();
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (holds(texts[i], sw.drop_vector)) continue;
        std::vector<double> v = embed_text(texts[i], cfg_.dim, cfg_.seed);
        if (holds(texts[i], sw.short_vector)) v.pop_back();
        // A broken or half-loaded model's vector of zeros.
        if (zeros) std::fill(v.begin(), v.end(), 0.0);
        Json vector = v;
        // A broken model's NaN, as a JSON writer prints it.
        if (sw.all_null || holds(texts[i], sw.null_vector)) {
          vector = Json::array();
          for (std::size_t k = 0; k < v.size(); ++k) vector.push_back(nullptr);
        }
        data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", vector}});
      }
      if (cfg_.switches.wrong_count && !data.empty()) data.erase(data.end() - 1);
      if (cfg_.switches.shuffle) std::reverse(data.begin(), data.end());
      send_json(r, 200,
                Json{{"object", "list"}, {"data", data}, {"model", cfg_.model_name}, {"usage", usage(tokens, 0)}});
    };
    return job;
  }

  std::optional<Job> rerank_docs(const Json& doc, httplib::Response& res) {
    auto q = doc.find("query");
    auto d = doc.find("documents");
    std::vector<std::string> documents;
    if (q == doc.end() || !q->is_string() || d == doc.end() || !d->is_array() || !texts_of(*d, &documents)) {
      send_error(res, 400, "\"query\" must be a text and \"documents\" a list of texts");
      return std::nullopt;
    }
    std::optional<std::size_t> top_n;
    if (auto t = doc.find("top_n"); t != doc.end() && t->is_number_integer() && t->get<long long>() >= 0) {
      top_n = static_cast<std::size_t>(t->get<long long>());
    }
    Job job;
    job.inputs = documents.size();
    const std::size_t query_tokens = count_tokens(q->get<std::string>());
    for (const std::string& s : documents) job.counts.push_back(query_tokens + count_tokens(s) + kRerankMarks);
    job.answer = [this, query = q->get<std::string>(), documents = std::move(documents), top_n,
                  tokens = job.total()](httplib::Response& r) {
      std::vector<RerankResult> ranked = rerank(query, documents);
      if (top_n && *top_n < ranked.size()) ranked.resize(*top_n);
      if (cfg_.switches.wrong_count && !ranked.empty()) ranked.pop_back();
      if (cfg_.switches.shuffle) {
        std::sort(ranked.begin(), ranked.end(),
                  [](const RerankResult& a, const RerankResult& b) { return a.index > b.index; });
      }
      // A broken server's answer: its best result names no document, or
      // the document of another result.
      if (!ranked.empty() && cfg_.switches.rerank_index == "out") {
        ranked.front().index = static_cast<int>(documents.size());
      } else if (ranked.size() > 1 && cfg_.switches.rerank_index == "repeat") {
        ranked.front().index = ranked[1].index;
      }
      Json results = Json::array();
      for (const RerankResult& x : ranked) results.push_back(Json{{"index", x.index}, {"relevance_score", x.score}});
      send_json(r, 200, Json{{"model", cfg_.model_name}, {"object", "list"}, {"usage", usage(tokens, 0)},
                             {"results", results}});
    };
    return job;
  }

  std::optional<Job> chat(const Json& doc, httplib::Response& res) {
    auto m = doc.find("messages");
    if (m == doc.end() || !m->is_array()) {
      send_error(res, 400, "\"messages\" must be a list");
      return std::nullopt;
    }
    Job job;
    job.prompt = true;
    job.counts.push_back(prompt_tokens(*m));
    job.answer = [this, messages = *m, tokens = job.total()](httplib::Response& r) {
      // Where the stand-in serves users rather than tests, its echo must
      // never pass for a model's answer: an empty content is what every
      // caller already takes as "nothing".
      Json content = cfg_.switches.silent_chat ? Json("") : Json(default_reply(last_user_text(messages)));
      if (!cfg_.switches.script_file.empty()) {
        std::vector<Rule> rules;
        std::string error;
        // Read on every request so a test can change the script between calls.
        if (!load_script(cfg_.switches.script_file, &rules, &error)) {
          send_error(r, 500, error);
          return;
        }
        if (auto hit = scripted_reply(rules, prompt_text(messages))) content = *hit;
      }
      const std::size_t completion_tokens = content.is_string() ? count_tokens(content.get<std::string>()) : 0;
      Json message{{"role", "assistant"}, {"content", content}};
      Json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
      send_json(r, 200,
                Json{{"id", "chatcmpl-standin-" + std::to_string(++completions_)},
                     {"object", "chat.completion"},
                     {"created", static_cast<long long>(std::time(nullptr))},
                     {"model", cfg_.model_name},
                     {"choices", Json::array({choice})},
                     {"usage", usage(tokens, completion_tokens)}});
    };
    return job;
  }

 private:
  // The sizes it runs with: those of its sizes file while that exists (a
  // file that cannot be read as sizes leaves the command line's).
  Sizes sizes() const {
    const std::string& file = cfg_.switches.sizes_file;
    if (file.empty()) return cfg_.args.sizes;
    std::ifstream in(file, std::ios::binary);
    if (!in) return cfg_.args.sizes;
    const std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Sizes out;
    std::string error;
    if (!parse_sizes(words, &out, &error)) {
      std::fprintf(stderr, "model_server: %s: %s\n", file.c_str(), error.c_str());
      return cfg_.args.sizes;
    }
    return out;
  }

  // While the model loads, as configured by time or by file (checked on
  // every request, so a test ends the load when it chooses).
  bool loading() const {
    const Switches& s = cfg_.switches;
    return ms_since(cfg_.started) < s.load_ms || (!s.load_file.empty() && std::filesystem::exists(s.load_file));
  }

  // The answer to a request holding an input the switches reject: what a
  // server answers a text its tokenizer refuses (HTTP 400), a body that is
  // no JSON (a bare NaN, as Python servers and proxies write one), or a
  // server error.
  void send_rejected(httplib::Response& res) const {
    const std::string& as = cfg_.switches.reject_as;
    auto error = [](int code, const char* message, const char* type) {
      return Json{{"error", {{"code", code}, {"message", message}, {"type", type}}}};
    };
    if (as == "400") {
      send_json(res, 400, error(400, "stand-in cannot tokenize an input", "invalid_request_error"));
    } else if (as == "nan") {
      res.status = 200;
      res.set_content("NaN", "application/json");
    } else {
      send_json(res, 500, error(500, "stand-in rejected an input", "server_error"));
    }
  }

  static void send_loading(httplib::Response& res) {
    send_json(res, 503, Json{{"error", {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}});
  }

  // Answers "Loading model" while the model loads, else runs `handle`
  // and sends its answer as the switches shape it; either way the request
  // goes into the request log.
  void logged(const httplib::Request& req, httplib::Response& res, const std::function<void(LogLine&)>& handle) {
    LogLine line;
    line.path = req.path;
    if (loading()) {
      send_loading(res);
      line.refused = "loading";
    } else {
      handle(line);
      shape_answer(cfg_.switches, req.path, res);
    }
    line.status = res.status;
    if (!cfg_.switches.request_log.empty() && !append_log_line(cfg_.switches.request_log, line)) {
      std::fprintf(stderr, "model_server: cannot append to %s\n", cfg_.switches.request_log.c_str());
    }
  }

  // Runs `fn`; when it throws, answers 500 with the exception's words and
  // returns false.
  static bool guarded(httplib::Response& res, const std::function<void()>& fn) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      send_error(res, 500, e.what());
      return false;
    }
  }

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
  Slots slots_;
  std::atomic<int> probes_{0};
  std::atomic<long long> completions_{0};
  std::atomic<long long> model_requests_{0};  // read so far, for STANDIN_413_AT
  std::mutex file_mu_;
};

}  // namespace

int serve(const ServerConfig& cfg) {
  httplib::Server svr;
  Handlers h(cfg);
  svr.new_task_queue = [] { return new ThreadPerConnection; };

  svr.Get("/health", [&](const httplib::Request&, httplib::Response& res) { h.health(res); });
  svr.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) { h.metrics(res); });
  svr.Get("/props", [&](const httplib::Request& req, httplib::Response& res) { h.props(req, res); });
  svr.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) { h.tokenize(req, res); });
  const auto model = [&](const char* path, std::optional<Job> (Handlers::*read)(const Json&, httplib::Response&)) {
    svr.Post(path, [&h, read](const httplib::Request& req, httplib::Response& res) {
      h.model_endpoint(req, res, [&](const Json& d, httplib::Response& r) { return (h.*read)(d, r); });
    });
  };
  model("/v1/embeddings", &Handlers::embeddings);
  model("/v1/rerank", &Handlers::rerank_docs);
  model("/rerank", &Handlers::rerank_docs);
  model("/v1/chat/completions", &Handlers::chat);

  if (!svr.bind_to_port(cfg.args.host.c_str(), cfg.args.port)) {
    std::fprintf(stderr, "model_server: cannot listen on %s:%d\n", cfg.args.host.c_str(), cfg.args.port);
    return 1;
  }
  svr.listen_after_bind();
  return 0;
}

}  // namespace tamberlow::standin
