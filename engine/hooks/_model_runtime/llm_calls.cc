// The HTTP calls made to a running model server.

#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/call_gate.h"
#include "engine/hooks/_model_runtime/chat_call.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/rerank_pairs.h"
#include "engine/hooks/_model_runtime/server_sizes.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tamberlow::model_runtime {

namespace {

using base::Json;

constexpr double kTemperature = 0.1;
// Sends of one rerank: the first, and again after each lesson of a refusal
// for size (without a limit in its words, each halves what a pair may
// hold); the prompt's deadline bounds them all.
constexpr int kMaxRerankSends = 24;
constexpr double kRerankFloor = -5.0;       // a best raw score below this means nothing fits
constexpr double kRerankMinSpread = 1e-06;  // scores closer than this carry no order

// Bodies go out with non-ASCII characters as \u escapes, ", " and ": "
// between members, keys in insertion order.
std::string encode(const Json& body) { return base::dump_spaced(body, base::NonAscii::kEscape); }

std::optional<Json> decode(const std::string& text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return base::parse_json(text);
}

// "choices"[0]["message"]["content"] as text; anything else is no answer.
std::optional<std::string> first_choice_text(const std::string& reply) {
  std::optional<Json> doc = decode(reply);
  if (!doc) return std::nullopt;
  const Json* choices = base::find(*doc, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json* message = base::find((*choices)[0], "message");
  const Json* content = message ? base::find(*message, "content") : nullptr;
  if (!content || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// "usage"."prompt_tokens" of a completion's reply, when a whole number.
std::optional<long long> prompt_tokens_of(const std::string& reply) {
  const std::optional<Json> doc = decode(reply);
  const Json* usage = doc && doc->is_object() ? base::find(*doc, "usage") : nullptr;
  const Json* n = usage && usage->is_object() ? base::find(*usage, "prompt_tokens") : nullptr;
  if (n == nullptr || !n->is_number_integer() || n->get<long long>() <= 0) return std::nullopt;
  return n->get<long long>();
}

// The seed is read on every call so a test or an operator can pin
// extraction without restarting the daemon.
std::optional<long long> extract_seed() {
  const char* env = std::getenv("TAMBERLOW_EXTRACT_SEED");
  if (!env || !*env) return std::nullopt;
  std::optional<long long> seed = base::parse_int(env);
  if (!seed) throw std::invalid_argument(std::string("TAMBERLOW_EXTRACT_SEED is not an integer: '") + env + "'");
  return seed;
}

// A number, or a boolean as 0/1 (both order and convert like numbers).
std::optional<double> as_number(const Json& v) {
  if (!v.is_number() && !v.is_boolean()) return std::nullopt;
  return base::to_real(v);
}

// Raw scores in document order, scaled so the best is 1.0 and the worst 0.0,
// for a reply on `documents` documents in which each result's index names
// one of them, and none twice; else none: a score given to another
// document's place would rank it as its neighbour.
std::vector<double> rerank_scores(const Json& reply, std::size_t documents) {
  if (!reply.is_object()) return {};
  const Json* results = base::find(reply, "results");
  if (!results) return {};
  if (!results->is_array()) return {};
  struct Scored {
    double index;
    double raw;
  };
  std::vector<Scored> scored;
  for (const Json& r : *results) {
    if (!r.is_object()) return {};
    const Json* index = base::find(r, "index");
    const Json* score = base::find(r, "relevance_score");
    std::optional<double> i = index ? as_number(*index) : 0.0;
    // The score is converted like float(): numbers and numeric texts.
    std::optional<double> s = score ? base::to_real(*score) : 0.0;
    if (!i || !s) return {};
    scored.push_back({*i, *s});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.index < b.index; });
  if (scored.empty()) return {};
  for (std::size_t k = 0; k < scored.size(); ++k) {
    const double i = scored[k].index;
    if (!(i >= 0 && i < static_cast<double>(documents)) || std::floor(i) != i) return {};
    if (k > 0 && scored[k - 1].index == i) return {};
  }
  auto [lo_it, hi_it] =
      std::minmax_element(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.raw < b.raw; });
  const double lo = lo_it->raw;
  const double hi = hi_it->raw;
  if (hi < kRerankFloor || hi - lo < kRerankMinSpread) return {};
  std::vector<double> out;
  out.reserve(scored.size());
  for (const Scored& s : scored) out.push_back((s.raw - lo) / (hi - lo));
  return out;
}

// The results of replies to several rerank requests as one reply, each
// result's "index" made its document's place among all. A reply that is
// not a list of results is given back alone: it scores nothing.
Json merged_results(std::vector<Json> replies, const std::vector<RerankRequest>& requests) {
  Json results = Json::array();
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const Json* list = replies[k].is_object() ? base::find(replies[k], "results") : nullptr;
    if (list == nullptr || !list->is_array()) return std::move(replies[k]);
    for (Json r : *list) {
      const Json* index = r.is_object() ? base::find(r, "index") : nullptr;
      const std::optional<double> i = index ? as_number(*index) : 0.0;
      const std::vector<std::size_t>& places = requests[k].places;
      if (i && *i >= 0 && *i < static_cast<double>(places.size()) && std::floor(*i) == *i) {
        r["index"] = static_cast<long long>(places[static_cast<std::size_t>(*i)]);
      }
      results.push_back(std::move(r));
    }
  }
  return Json{{"results", std::move(results)}};
}

// The rerank of every (query, document) pair within what the server takes
// of one (rerank_pairs.h). A refusal for size is learnt from and the
// requests made and sent again. The reply, nullopt when none came or the
// server refused a request for another cause.
std::optional<Json> rerank_fitted(const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t longest_doc = 0;
  for (const auto& p : pairs) longest_doc = std::max(longest_doc, p.second.size());
  ServerSizes sizes = sizes_to_cut_by(url, server_sizes(url), InputKind::kRerank,
                                      static_cast<long long>(pairs.front().first.size() + longest_doc));
  bool sent_again = false;
  for (int sends = 0; sends < kMaxRerankSends; ++sends) {
    const std::vector<RerankRequest> requests = rerank_requests(url, pairs, text_budget(sizes, InputKind::kRerank));
    std::vector<Json> replies;
    std::optional<SizeRefusal> refusal;
    std::optional<long long> longest;  // of the request refused
    long long widest = 0;              // its longest pair's bytes
    for (const RerankRequest& request : requests) {
      Json documents = Json::array();
      std::size_t doc_bytes = 0;
      for (const std::string& d : request.documents) {
        documents.push_back(d);
        doc_bytes = std::max(doc_bytes, d.size());
      }
      const long long pair_bytes = static_cast<long long>(request.query.size() + doc_bytes);
      Json body = Json::object();
      body["query"] = request.query;
      body["documents"] = std::move(documents);
      std::string encoded = encode(body);
      const std::size_t cap = rerank_answer_cap(request.documents.size(), encoded.size());
      ModelReply r;
      {
        PromptCall turn(url);
        r = model_call(url, {"POST", "/v1/rerank", std::move(encoded), kRerankCallSec, cap, nullptr});
      }
      note_reply(url, r);
      if (r.ok()) {
        note_taken(url, InputKind::kRerank, request.taken ? *request.taken + sizes.rerank_extra : 0, pair_bytes);
        std::optional<Json> reply = decode(r.body);
        if (!reply) return std::nullopt;
        replies.push_back(std::move(*reply));
        continue;
      }
      if (!r.error.empty()) return std::nullopt;
      refusal = size_refusal(r.status, r.body);
      if (!refusal) return std::nullopt;
      longest = request.bound;
      widest = pair_bytes;
      break;
    }
    if (!refusal) return replies.size() == 1 ? std::move(replies.front()) : merged_results(std::move(replies), requests);
    // Words that name no limit may not be about the pairs' size at all:
    // they go again as they were once before they are cut.
    if (!names_a_limit(*refusal) && !sent_again) {
      sent_again = true;
      continue;
    }
    const ServerSizes before = sizes;
    sizes = learn_refusal(url, InputKind::kRerank, *refusal, longest, widest).sizes;
    if (before.input_limit == sizes.input_limit && before.rerank_extra == sizes.rerank_extra) {
      // Unless the server is another one now than the one that took them.
      if (!recheck_server_sizes(url)) return std::nullopt;
      sizes = server_sizes(url);
    }
  }
  return std::nullopt;
}

}  // namespace

ChatReply chat_call(const std::string& url, const std::string& prompt, double timeout, long long max_tokens,
                    const CancelEvent* cancel, std::optional<long long> counted, bool first) {
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  body["temperature"] = kTemperature;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  body["cache_prompt"] = true;
  body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  if (std::optional<long long> seed = extract_seed()) body["seed"] = *seed;
  ChatReply out;
  if (cancel != nullptr && cancel->is_set()) {
    out.failure = "the call was cancelled";
    return out;
  }
  try {
    ModelCall call{"POST", "/v1/chat/completions", encode(body), timeout, chat_answer_cap(max_tokens), nullptr};
    if (cancel != nullptr) call.cancel = [cancel] { return cancel->is_set(); };
    const ModelReply r = model_call(url, call);
    note_reply(url, r);
    if (!r.error.empty()) {
      out.failure = r.error;
    } else if (!r.ok()) {
      // A prompt too long for a slot's context is learnt, so the next one
      // is fit to it; the words are the server's.
      out.refusal = size_refusal(r.status, r.body);
      if (out.refusal && first && !names_a_limit(*out.refusal)) {
        out.send_again = true;
      } else if (out.refusal &&
                 !learn_refusal(url, InputKind::kChat, *out.refusal, counted, static_cast<long long>(prompt.size()))
                      .about_size) {
        out.refusal.reset();
      }
      if (out.refusal) {
        out.failure = "it refused the prompt as longer than its context: " +
                      (out.refusal->words.empty() ? "HTTP status " + std::to_string(r.status) : out.refusal->words);
      } else {
        out.failure = "it answered with HTTP status " + std::to_string(r.status);
      }
    } else {
      out.answer = first_choice_text(r.body);
      if (!out.answer) out.failure = "its reply held no chat completion";
      // The server's own count of the prompt it took, template and all.
      note_taken(url, InputKind::kChat, prompt_tokens_of(r.body).value_or(0), static_cast<long long>(prompt.size()));
    }
  } catch (const std::exception& e) {
    out.failure = e.what();
  } catch (...) {
    out.failure = "the call failed";
  }
  return out;
}

std::optional<std::string> _llm_complete(const std::string& url, const std::string& prompt, double timeout,
                                         long long max_tokens, const CancelEvent* cancel, std::string* failure) {
  ChatReply reply = chat_call(url, prompt, timeout, max_tokens, cancel, std::nullopt);
  if (failure != nullptr) *failure = std::move(reply.failure);
  return std::move(reply.answer);
}

std::optional<std::string> _llm_complete_cancellable(const std::string& url, const std::string& body, double timeout,
                                                     const CancelEvent& cancel) {
  if (cancel.is_set()) return std::nullopt;
  try {
    // The answer's cap follows the token limit the body asks for.
    std::optional<long long> max_tokens;
    if (const std::optional<Json> doc = base::parse_json(body); doc && doc->is_object()) {
      if (const Json* n = base::find(*doc, "max_tokens"); n != nullptr && n->is_number_integer()) {
        max_tokens = n->get<long long>();
      }
    }
    const ModelReply r = model_call(url, {"POST", "/v1/chat/completions", body, timeout, chat_answer_cap(max_tokens),
                                          [&cancel] { return cancel.is_set(); }});
    // A cancel, a lost connection or an error status is no answer: an
    // error's body holds no completion, and must not pass for an empty one.
    if (!r.error.empty() || !r.ok()) return std::nullopt;
    return first_choice_text(r.body);
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<double> _llm_rerank(const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs,
                                bool* call_failed) {
  if (call_failed != nullptr) *call_failed = false;
  if (pairs.empty()) return {};
  std::optional<Json> reply;
  try {
    reply = rerank_fitted(url, pairs);
  } catch (...) {
  }
  if (!reply) {
    if (call_failed != nullptr) *call_failed = true;
    return {};
  }
  try {
    return rerank_scores(*reply, pairs.size());
  } catch (...) {
    return {};
  }
}

std::string _e5_query(std::string_view t) {
  std::string out(kEmbedInstruct);
  out += t;
  return out;
}

std::string _e5_passage(std::string_view t) { return std::string(t); }

double _sigmoid(double x) {
  const double e = std::exp(-x);
  if (std::isinf(e)) return 0.0;
  return 1.0 / (1.0 + e);
}

}  // namespace tamberlow::model_runtime
