// Embedding calls that reach the server in a form it takes, and answers
// taken one text at a time: each text cut to what the server takes of one
// input, a refusal for size learnt from (server_sizes.h) and the call sent
// again, each vector checked on its own (whose it is by its "index", its
// width, its numbers), a text the server refuses or answers wrongly on its
// own left without a vector instead of costing the others theirs, and bulk
// work sized by time and kept behind prompts' calls (call_gate.h).

#include "engine/base/json_text.h"
#include "engine/base/vector_direction.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/call_gate.h"
#include "engine/hooks/_model_runtime/embed_faults.h"
#include "engine/hooks/_model_runtime/embed_reply.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_model_runtime/token_cut.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>

namespace tamberlow::model_runtime {

namespace {

using base::Json;
using EmbedVectors = std::vector<std::vector<double>>;

// Sends of one part: the first, and again after each lesson of a refusal
// for size (a limit, the marks the server adds, or, without a limit, half
// of what separates what it took from what it refused: a text of a million
// tokens halves to a batch of 64 in 14 refusals).
constexpr int kMaxSends = 24;

// What a text is cut to keep: an embedding query keeps its beginning, its
// end and the lines typed between them (its question may stand after a
// pasted log, or between two), a passage its beginning.
CutKeep keep_of(const std::string& text) {
  return text.starts_with(kEmbedInstruct) ? CutKeep::kHeadAndTail : CutKeep::kHead;
}

// One text as sent, and what is known of its tokens.
struct Fitted {
  std::string text;
  // The server's count, when asked (after a cut that keeps both ends, the
  // marker between them counted by its bytes).
  std::optional<long long> tokens;
  // Set when the text was cut: the tokens of text it keeps, at most.
  std::optional<long long> kept;
  bool both_ends = false;  // cut keeping its beginning and its end
};

// The tokens the server surely counted in `f`: a lower bound of its input.
long long at_least(const Fitted& f) {
  if (!f.tokens) return 0;
  return f.kept && f.both_ends ? *f.tokens - static_cast<long long>(kCutMarker.size()) : *f.tokens;
}

// `text` cut to `budget` tokens of the server: on its own tokens when it
// can count them, else to the share of its bytes the server's count
// `counted` (or, without one, its bytes, which no count passes) allows.
Fitted fit(const std::string& url, const std::string& text, long long budget, std::optional<long long> counted) {
  if (static_cast<long long>(text.size()) <= budget) return {text, std::nullopt, std::nullopt};
  const CutKeep keep = keep_of(text);
  const bool both_ends = keep == CutKeep::kHeadAndTail;
  if (server_sizes(url).tokenizes) {
    if (std::optional<CutText> cut = cut_to_tokens(url, text, budget, keep)) {
      std::optional<long long> kept;
      if (cut->cut) kept = cut->tokens.value_or(budget);
      return {cut->text, cut->tokens, kept, both_ends};
    }
  }
  const long long by = counted.value_or(static_cast<long long>(text.size()));
  std::string cut = cut_by_share(text, budget, by, keep);
  const bool shorter = cut.size() < text.size();
  return {std::move(cut), std::nullopt, shorter ? std::optional<long long>(budget) : std::nullopt, both_ends};
}

struct Sent {
  std::optional<std::vector<EmbedItem>> items;  // the answer
  int status = 0;
  std::string body;
  bool unreachable = false;  // no answer, a time-out, or a loading server
};

// What the server answered, in words for a user: the status and the
// message of an error it names, or the head of a body that is no
// embeddings reply (its bytes past printable ASCII shown as '?').
std::string answered_words(const Sent& sent) {
  if (sent.status >= 200 && sent.status < 300) {
    std::string head = sent.body.substr(0, 40);
    for (char& c : head) {
      if (c < ' ' || c > '~') c = '?';
    }
    return "a body that is no embeddings reply (\"" + head + (sent.body.size() > head.size() ? "...\")" : "\")");
  }
  std::string out = "HTTP status " + std::to_string(sent.status);
  const std::optional<Json> doc = base::parse_json(sent.body);
  const Json* error = doc && doc->is_object() ? base::find(*doc, "error") : nullptr;
  const Json* message = error != nullptr && error->is_object() ? base::find(*error, "message") : nullptr;
  if (message != nullptr && message->is_string()) out += ": " + message->get<std::string>().substr(0, 200);
  return out;
}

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
  auto start = std::chrono::steady_clock::now();
  ModelReply r;
  try {
    if (bulk) {
      BulkCall turn(url);
      // The server's pace is timed from the turn: a wait behind prompts or
      // other bulk calls is no time the server took.
      start = std::chrono::steady_clock::now();
      r = model_call(url, call);
    } else {
      PromptCall turn(url);
      r = model_call(url, call);
    }
  } catch (...) {
    out.unreachable = true;
    return out;
  }
  note_reply(url, r);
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
    out.items = parse_embedding_reply(r.body);
  }
  if (!out.items) out.body = std::move(r.body);
  return out;
}

// What a part of a request got: a vector for each text (empty for none),
// for each text sent cut, the tokens of it its vector was made from, and
// for each text the server answered without a vector, what it answered
// ("" for a text that got one, or that the server did not reach).
struct Part {
  EmbedVectors vectors;
  std::vector<std::optional<long long>> kept;
  std::vector<std::string> why;

  explicit Part(std::size_t n) : vectors(n), kept(n), why(n) {}
  // One text the server answered `what` without a vector.
  static Part refused(std::string what) {
    Part p(1);
    p.why[0] = std::move(what);
    return p;
  }
  void append(Part&& more) {
    for (std::size_t i = 0; i < more.vectors.size(); ++i) {
      vectors.push_back(std::move(more.vectors[i]));
      kept.push_back(more.kept[i]);
      why.push_back(std::move(more.why[i]));
    }
  }
};

std::optional<Part> embed_part(const std::string& url, const std::vector<std::string>& texts, bool bulk);

// The texts of a request that failed as a whole for another cause than
// the size of a text it names (`what` the server answered): each half
// asked on its own, down to the one text it fails for, which gets no
// vector. nullopt when the server stopped answering meanwhile.
std::optional<Part> split_refused(const std::string& url, const std::vector<std::string>& texts, bool bulk,
                                  const std::string& what) {
  if (texts.size() == 1) return Part::refused(what);
  const std::size_t half = texts.size() / 2;
  const std::vector<std::string> first(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<std::string> second(texts.begin() + static_cast<std::ptrdiff_t>(half), texts.end());
  std::optional<Part> a = embed_part(url, first, bulk);
  std::optional<Part> b = embed_part(url, second, bulk);
  if (!a && !b) return std::nullopt;
  Part out = a ? std::move(*a) : Part(first.size());
  out.append(b ? std::move(*b) : Part(second.size()));
  return out;
}

// The longest input sent, in the server's count of its text: the one a
// refusal for size is about. Texts not counted yet are counted, longest
// first by their bytes (which bound their tokens) until no other can be
// longer; those within what the server is known to take are not, and
// count their bytes. A text the server cannot count counts its bytes.
std::optional<long long> longest_sent(const std::string& url, std::vector<Fitted>& fitted, const ServerSizes& sizes) {
  const long long taken = shown_text_budget(sizes, InputKind::kEmbed).value_or(0);
  std::optional<long long> longest;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    const long long bytes = static_cast<long long>(fitted[i].text.size());
    if (fitted[i].tokens) {
      longest = std::max(longest.value_or(0), *fitted[i].tokens);
    } else if (bytes > taken) {
      order.push_back(i);
    } else {
      longest = std::max(longest.value_or(0), bytes);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return fitted[a].text.size() > fitted[b].text.size(); });
  for (std::size_t i : order) {
    const long long bytes = static_cast<long long>(fitted[i].text.size());
    if (longest && *longest >= bytes) break;
    const std::optional<long long> n = sizes.tokenizes ? count_tokens(url, fitted[i].text) : std::nullopt;
    if (n) fitted[i].tokens = n;
    longest = std::max(longest.value_or(0), n.value_or(bytes));
  }
  return longest;
}

// The answer to `fitted`, text by text: each item's "index" says whose
// vector it is (an item without one is its place's), and a missing, empty
// or broken vector, one with no direction (zeros), or one of another
// width than the server's, is no vector for that text alone. An answer
// that does not give each text one item is asked again in halves.
std::optional<Part> take_items(const std::string& url, const std::vector<std::string>& texts,
                               const std::vector<Fitted>& fitted, std::vector<EmbedItem>& items, bool bulk) {
  const std::size_t n = texts.size();
  std::vector<EmbedItem*> of(n, nullptr);
  bool wrong = items.size() != n;
  for (std::size_t k = 0; k < items.size() && !wrong; ++k) {
    const long long index = items[k].index.value_or(static_cast<long long>(k));
    if (index < 0 || index >= static_cast<long long>(n) || of[static_cast<std::size_t>(index)] != nullptr) {
      wrong = true;
    } else {
      of[static_cast<std::size_t>(index)] = &items[k];
    }
  }
  if (wrong) {
    const std::string what = "no vector for each text (fewer items, or an index that names no text or one twice)";
    return split_refused(url, texts, bulk, what);
  }
  std::vector<std::size_t> widths;
  for (const EmbedItem& item : items) {
    if (item.vector && !item.vector->empty()) widths.push_back(item.vector->size());
  }
  const std::size_t width = vector_width(url, widths);
  Part out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<std::vector<double>>& v = of[i]->vector;
    if (!v) {
      out.why[i] = "a vector that is not a list of numbers (a null, as a broken model writes NaN)";
    } else if (v->empty()) {
      out.why[i] = "an empty vector";
    } else if (width == 0 || v->size() != width) {
      out.why[i] = "a vector of " + std::to_string(v->size()) + " numbers where its others have " + std::to_string(width);
    } else if (!base::has_direction(*v)) {
      // Zeros (a broken or half-loaded model) are like nothing: a vector
      // of them would keep its memory out of every ranking for good.
      out.why[i] = "a vector with no direction (all zeros, or numbers a float cannot hold)";
    } else {
      out.vectors[i] = std::move(*v);
      out.kept[i] = fitted[i].kept;
    }
  }
  return out;
}

// What the server took of `fitted`: the longest input it surely counted,
// and the longest text by its bytes, which is counted when it is longer
// than any it took before (a refusal of a text no longer than one it took
// is no refusal for size, server_sizes.h) and than a text refused for its
// size can be.
void note_took(const std::string& url, std::vector<Fitted>& fitted, const ServerSizes& sizes) {
  std::size_t widest = 0;
  for (std::size_t i = 1; i < fitted.size(); ++i) {
    if (fitted[i].text.size() > fitted[widest].text.size()) widest = i;
  }
  Fitted& w = fitted[widest];
  const long long bytes = static_cast<long long>(w.text.size());
  const long long counted = std::max(kMinTextTokens, shown_text_budget(sizes, InputKind::kEmbed).value_or(0));
  if (!w.tokens && sizes.tokenizes && bytes > sizes.input_taken_bytes && bytes > counted) {
    w.tokens = count_tokens(url, w.text);
  }
  long long longest = 0;
  for (const Fitted& f : fitted) longest = std::max(longest, at_least(f));
  note_taken(url, InputKind::kEmbed, longest > 0 ? longest + sizes.embed_extra : 0, bytes);
}

// The bytes of the longest text of `fitted`.
long long widest_bytes(const std::vector<Fitted>& fitted) {
  std::size_t most = 0;
  for (const Fitted& f : fitted) most = std::max(most, f.text.size());
  return static_cast<long long>(most);
}

std::optional<Part> embed_part(const std::string& url, const std::vector<std::string>& texts, bool bulk) {
  std::size_t widest = 0;
  for (const std::string& t : texts) widest = std::max(widest, t.size());
  ServerSizes sizes = sizes_to_cut_by(url, server_sizes(url), InputKind::kEmbed, static_cast<long long>(widest));
  if (sizes.slots) note_slots(url, *sizes.slots);
  std::vector<Fitted> fitted;
  fitted.reserve(texts.size());
  for (const std::string& t : texts) fitted.push_back({t, std::nullopt, std::nullopt});
  std::optional<long long> server_count;  // of the input the last refusal named
  bool sent_again = false;
  std::optional<long long> fitted_to;  // the budget the texts were fit to last
  for (int sends = 0; sends < kMaxSends; ++sends) {
    if (const std::optional<long long> budget = text_budget(sizes, InputKind::kEmbed)) {
      // A server found to be another one may take more of a text cut.
      const bool grew = fitted_to && *budget > *fitted_to;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // What was already cut is cut again from the whole text, so that
        // each cut is the server's own boundary for the budget as it is.
        const long long known = fitted[i].tokens.value_or(static_cast<long long>(fitted[i].text.size()));
        if (known > *budget || (grew && fitted[i].kept)) fitted[i] = fit(url, texts[i], *budget, server_count);
      }
      fitted_to = budget;
    }
    Sent sent = send(url, fitted, bulk);
    if (sent.unreachable) return std::nullopt;
    if (sent.status >= 200 && sent.status < 300) {
      // An answer that is no embeddings reply at all (a bare NaN) is the
      // answer to one of its texts, as a refusal is.
      if (!sent.items) return split_refused(url, texts, bulk, answered_words(sent));
      note_took(url, fitted, sizes);
      return take_items(url, texts, fitted, *sent.items, bulk);
    }
    const std::optional<SizeRefusal> refusal = size_refusal(sent.status, sent.body);
    if (!refusal) return split_refused(url, texts, bulk, answered_words(sent));
    // A request refused as a whole for its size (by a proxy) is sent in
    // halves; one text refused so is cut as one refused for its own size.
    if (refusal->whole_request && texts.size() > 1) return split_refused(url, texts, bulk, answered_words(sent));
    // Words that name no limit may not be about the text's size at all (a
    // proxy refuses one request now and then): it goes again as it was
    // once before it is cut.
    if (!names_a_limit(*refusal) && !sent_again) {
      sent_again = true;
      continue;
    }
    const std::optional<long long> ours = longest_sent(url, fitted, sizes);
    server_count = refusal->counted;
    const ServerSizes before = sizes;
    sizes = learn_refusal(url, InputKind::kEmbed, *refusal, ours, widest_bytes(fitted)).sizes;
    // Nothing learnt: the refusal is not about these texts' sizes after
    // all (they are within what the server took), and cuts nothing; unless
    // the server is another one now than the one that took them.
    if (!text_budget(sizes, InputKind::kEmbed) ||
        (before.input_limit == sizes.input_limit && before.embed_extra == sizes.embed_extra)) {
      if (!recheck_server_sizes(url)) return split_refused(url, texts, bulk, answered_words(sent));
      sizes = server_sizes(url);
    }
  }
  return split_refused(url, texts, bulk, "refusals for size after every cut");
}

// The vectors of `texts` (of hashes `hashes`), and for each sent cut, the
// tokens of it they were made from; nullopt when the server answered none
// of its calls. A text known bad at the server (embed_faults.h) goes last,
// in a call of its own: whatever it is answered costs no other text its
// vector, nor a split of their call.
std::optional<Part> embed_all(const std::string& url, const std::vector<std::string>& texts,
                              const std::vector<std::size_t>& hashes) {
  if (texts.empty()) return Part(0);
  const bool bulk = texts.size() > 1 || in_bulk_work();
  if (!bulk) return embed_part(url, texts, false);
  std::vector<std::size_t> order;
  std::vector<std::size_t> alone;
  order.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) (known_bad_text(url, hashes[i]) ? alone : order).push_back(i);
  const std::size_t grouped = order.size();
  order.insert(order.end(), alone.begin(), alone.end());
  // Bulk work goes in calls the server finishes in about kBulkCallSec.
  Part out(texts.size());
  bool any = false;
  std::size_t from = 0;
  while (from < order.size()) {
    const std::size_t room = bulk_call_bytes(url);
    std::size_t to = from + 1;
    std::size_t bytes = texts[order[from]].size();
    while (to < grouped && bytes + texts[order[to]].size() <= room) bytes += texts[order[to++]].size();
    std::vector<std::string> part;
    part.reserve(to - from);
    for (std::size_t k = from; k < to; ++k) part.push_back(texts[order[k]]);
    std::optional<Part> got = embed_part(url, part, true);
    // The server stopped answering: the rest waits for another call.
    if (!got) break;
    any = true;
    for (std::size_t k = from; k < to; ++k) {
      out.vectors[order[k]] = std::move(got->vectors[k - from]);
      out.kept[order[k]] = got->kept[k - from];
      out.why[order[k]] = std::move(got->why[k - from]);
    }
    from = to;
  }
  if (!any) return std::nullopt;
  return out;
}

// What the last _llm_embed of this thread did, for its caller to ask
// (cut_tokens_of_last_embed, last_embed_answer): a hash of each text, the
// tokens kept of each, and how the server answered.
struct LastEmbed {
  std::vector<std::size_t> hashes;
  std::vector<std::optional<long long>> kept;
  EmbedAnswer answer;
};
thread_local LastEmbed t_last_embed;

// Whether the last _llm_embed of this thread was of `texts`.
bool last_embed_was_of(const std::vector<std::string>& texts) {
  const LastEmbed& last = t_last_embed;
  if (last.hashes.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (last.hashes[i] != std::hash<std::string>()(texts[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<EmbedVectors> _llm_embed(const std::string& url, const std::vector<std::string>& texts) {
  t_last_embed = LastEmbed();
  std::vector<std::size_t> hashes;
  hashes.reserve(texts.size());
  for (const std::string& t : texts) hashes.push_back(std::hash<std::string>()(t));
  std::optional<Part> got = embed_all(url, texts, hashes);
  t_last_embed.hashes = std::move(hashes);
  if (!got) return std::nullopt;
  // What the server answered for each text is kept: a text it answered
  // without a vector goes alone next time, and one that got its vector
  // tells the server gives usable ones.
  std::vector<std::size_t> served;
  std::vector<TextFault> faults;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!got->vectors[i].empty()) {
      served.push_back(t_last_embed.hashes[i]);
    } else if (!got->why[i].empty()) {
      faults.push_back({t_last_embed.hashes[i], std::move(got->why[i])});
    }
  }
  t_last_embed.answer = {true, note_embed_outcome(url, served, faults)};
  t_last_embed.kept = std::move(got->kept);
  // No text got a vector: no answer, for a caller that asks no more.
  if (served.empty()) return std::nullopt;
  return std::move(got->vectors);
}

std::vector<std::optional<long long>> cut_tokens_of_last_embed(const std::vector<std::string>& texts) {
  if (!last_embed_was_of(texts) || t_last_embed.kept.size() != texts.size()) {
    return std::vector<std::optional<long long>>(texts.size());
  }
  return t_last_embed.kept;
}

EmbedAnswer last_embed_answer(const std::vector<std::string>& texts) {
  return last_embed_was_of(texts) ? t_last_embed.answer : EmbedAnswer();
}

EmbedRoom embed_room(const std::string& url) {
  const ServerSizes sizes = known_server_sizes(url);
  return {shown_text_budget(sizes, InputKind::kEmbed), text_budget(sizes, InputKind::kEmbed)};
}

}  // namespace tamberlow::model_runtime
