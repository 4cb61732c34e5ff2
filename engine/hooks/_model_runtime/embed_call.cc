// Embedding calls that reach the server in a form it takes: each text cut
// to what the server takes of one input, a refusal for size learnt from and
// the call sent again, a text the server refuses on its own left without a
// vector instead of costing the others theirs, and bulk work sized by time
// and kept behind prompts' calls (call_gate.h).

#include "engine/base/json_text.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/call_gate.h"
#include "engine/hooks/_model_runtime/embed_reply.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_model_runtime/token_cut.h"

#include <algorithm>
#include <chrono>

namespace tamberlow::model_runtime {

namespace {

using base::Json;
using EmbedVectors = std::vector<std::vector<double>>;

// Sends of one part: the first, and again after each lesson of a refusal
// for size (a limit, then the marks the server adds).
constexpr int kMaxSends = 5;

// What a text is cut to keep: an embedding query keeps its beginning and
// its end (its question may stand after a pasted log), a passage its
// beginning.
CutKeep keep_of(const std::string& text) {
  return text.starts_with(kEmbedInstruct) ? CutKeep::kHeadAndTail : CutKeep::kHead;
}

// One text as sent, and what is known of its tokens.
struct Fitted {
  std::string text;
  std::optional<long long> tokens;  // the server's count, when asked
};

// `text` cut to `budget` tokens of the server: on its own tokens when it
// can count them, else to the share of its bytes the server's count
// `counted` (or, without one, its bytes, which no count passes) allows.
Fitted fit(const std::string& url, const std::string& text, long long budget, std::optional<long long> counted) {
  if (static_cast<long long>(text.size()) <= budget) return {text, std::nullopt};
  const CutKeep keep = keep_of(text);
  if (server_sizes(url).tokenizes) {
    if (std::optional<CutText> cut = cut_to_tokens(url, text, budget, keep)) return {cut->text, cut->tokens};
  }
  const long long by = counted.value_or(static_cast<long long>(text.size()));
  return {cut_by_share(text, budget, by, keep), std::nullopt};
}

struct Sent {
  std::optional<EmbedVectors> vectors;  // the answer
  int status = 0;
  std::string body;
  bool unreachable = false;  // no answer, a time-out, or a loading server
};

Sent send(const std::string& url, const std::vector<Fitted>& texts, bool bulk) {
  Json input = Json::array();
  std::size_t bytes = 0;
  for (const Fitted& f : texts) {
    input.push_back(f.text);
    bytes += f.text.size();
  }
  Json body = Json::object();
  body["input"] = std::move(input);
  const ModelCall call{"POST", "/v1/embeddings", base::dump_spaced(body, base::NonAscii::kEscape), kEmbedCallSec,
                       embed_answer_cap(texts.size()), nullptr};
  Sent out;
  const auto start = std::chrono::steady_clock::now();
  ModelReply r;
  try {
    if (bulk) {
      BulkCall turn(url);
      r = model_call(url, call);
    } else {
      PromptCall turn(url);
      r = model_call(url, call);
    }
  } catch (...) {
    out.unreachable = true;
    return out;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.error.empty() || r.status == 503) {
    // Only the server's own slowness sizes the next calls, not a request
    // that could wait no longer.
    if (bulk && r.over_time && !r.request_deadline) note_bulk_call(url, bytes, seconds, true);
    out.unreachable = true;
    return out;
  }
  out.status = r.status;
  if (r.ok()) {
    if (bulk) note_bulk_call(url, bytes, seconds, false);
    out.vectors = parse_embedding_reply(r.body);
  } else {
    out.body = std::move(r.body);
  }
  return out;
}

std::optional<EmbedVectors> embed_part(const std::string& url, const std::vector<std::string>& texts, bool bulk);

// The texts of a request the server refused for another cause than size:
// each half asked on its own, down to the one text it refuses, which gets
// an empty vector. nullopt when the server stopped answering meanwhile.
std::optional<EmbedVectors> split_refused(const std::string& url, const std::vector<std::string>& texts, bool bulk) {
  if (texts.size() == 1) return EmbedVectors(1);
  const std::size_t half = texts.size() / 2;
  const std::vector<std::string> first(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<std::string> second(texts.begin() + static_cast<std::ptrdiff_t>(half), texts.end());
  std::optional<EmbedVectors> a = embed_part(url, first, bulk);
  std::optional<EmbedVectors> b = embed_part(url, second, bulk);
  if (!a && !b) return std::nullopt;
  EmbedVectors out = a ? std::move(*a) : EmbedVectors(first.size());
  EmbedVectors rest = b ? std::move(*b) : EmbedVectors(second.size());
  for (std::vector<double>& v : rest) out.push_back(std::move(v));
  return out;
}

std::optional<EmbedVectors> embed_part(const std::string& url, const std::vector<std::string>& texts, bool bulk) {
  ServerSizes sizes = server_sizes(url);
  if (sizes.slots) note_slots(url, *sizes.slots);
  std::vector<Fitted> fitted;
  fitted.reserve(texts.size());
  for (const std::string& t : texts) fitted.push_back({t, std::nullopt});
  std::optional<long long> server_count;  // of the input the last refusal named
  for (int sends = 0; sends < kMaxSends; ++sends) {
    if (const std::optional<long long> budget = text_budget(sizes, InputKind::kEmbed)) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // What was already cut is cut again from the whole text, so that
        // each cut is the server's own boundary for the budget as it is.
        const long long known = fitted[i].tokens.value_or(static_cast<long long>(fitted[i].text.size()));
        if (known > *budget) fitted[i] = fit(url, texts[i], *budget, server_count);
      }
    }
    const Sent sent = send(url, fitted, bulk);
    if (sent.unreachable) return std::nullopt;
    if (sent.vectors) {
      if (sent.vectors->size() != texts.size()) return std::nullopt;
      return sent.vectors;
    }
    if (sent.status >= 200 && sent.status < 300) return std::nullopt;  // an answer without vectors
    const std::optional<SizeRefusal> refusal = size_refusal(sent.status, sent.body);
    if (!refusal) return split_refused(url, texts, bulk);
    // The refused input is the longest of those sent, as the server counts.
    std::optional<long long> ours;
    for (const Fitted& f : fitted) {
      if (f.tokens) ours = std::max(ours.value_or(0), *f.tokens);
    }
    server_count = refusal->counted;
    const ServerSizes before = sizes;
    sizes = learn_refusal(url, InputKind::kEmbed, *refusal, ours);
    if (!text_budget(sizes, InputKind::kEmbed)) return split_refused(url, texts, bulk);
    // Nothing learnt and nothing to cut: the refusal is not about these
    // texts' sizes after all.
    if (before.input_limit == sizes.input_limit && before.embed_extra == sizes.embed_extra) {
      return split_refused(url, texts, bulk);
    }
  }
  return split_refused(url, texts, bulk);
}

// Vectors of which none holds anything are no answer: the server refused
// every text (one that answers no embedding at all), which its callers
// must see as they see a server that does not answer.
std::optional<EmbedVectors> unless_all_refused(std::optional<EmbedVectors> got) {
  if (!got) return got;
  for (const std::vector<double>& v : *got) {
    if (!v.empty()) return got;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EmbedVectors> _llm_embed(const std::string& url, const std::vector<std::string>& texts) {
  if (texts.empty()) return EmbedVectors();
  const bool bulk = texts.size() > 1;
  if (!bulk) return unless_all_refused(embed_part(url, texts, false));
  // Bulk work goes in calls the server finishes in about kBulkCallSec.
  EmbedVectors out;
  out.reserve(texts.size());
  bool any = false;
  std::size_t from = 0;
  while (from < texts.size()) {
    const std::size_t room = bulk_call_bytes(url);
    std::size_t to = from;
    std::size_t bytes = 0;
    while (to < texts.size() && (to == from || bytes + texts[to].size() <= room)) bytes += texts[to++].size();
    const std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(from),
                                        texts.begin() + static_cast<std::ptrdiff_t>(to));
    std::optional<EmbedVectors> got = embed_part(url, part, true);
    if (got) {
      any = true;
      for (std::vector<double>& v : *got) out.push_back(std::move(v));
    } else {
      // The server stopped answering: the rest waits for another call.
      out.resize(texts.size());
      break;
    }
    from = to;
  }
  if (!any) return std::nullopt;
  return unless_all_refused(std::move(out));
}

}  // namespace tamberlow::model_runtime
