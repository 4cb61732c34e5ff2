#include "engine/hooks/_model_runtime/server_sizes.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_model_runtime/call_bounds.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

namespace tamberlow::model_runtime {

namespace {

using base::Json;

// /props is asked with this time-out, and not again sooner than this after
// an ask that got no usable answer (a loading server answers 503).
constexpr double kPropsTimeoutSec = 2.0;
constexpr double kPropsRetrySec = 5.0;
// A server that answered is asked again this often, while it is used: a
// server started again with other settings or another model is another
// server, whatever its URL.
constexpr double kPropsRecheckSec = 60.0;
std::atomic<double> g_props_recheck_sec{kPropsRecheckSec};
// The most tokens a server is taken to add to an input (its marks) or to a
// prompt (its chat template): a count in a refusal that would mean more is
// not read as the marks.
constexpr long long kMaxInputExtra = 256;
constexpr long long kMaxChatExtra = 1024;

// What a server has shown of one limit, in its tokens: the longest input
// it took, the shortest it refused for size, and a limit its words named,
// kept only while nothing it did contradicts it.
struct Shown {
  long long taken = 0;
  long long taken_bytes = 0;  // the most bytes of text in an input it took
  std::optional<long long> refused;
  std::optional<long long> said;

  // Drops what a later fact contradicts: a refusal of no more than an
  // input it took was not about size (or the server changed), and a named
  // limit is believed only between what it took and what it refused, and
  // when it leaves room for a text.
  void settle(long long extra) {
    if (refused && *refused <= taken) refused.reset();
    if (said && (*said < taken || (refused && *said >= *refused) || *said - extra < kMinTextTokens)) said.reset();
  }

  // A limit believed named; else, after a refusal, the halfway point
  // between what the server took and what it refused (each refusal halves
  // the gap, each input taken below it narrows it); else `bound`. Never
  // less than what the server took.
  std::optional<long long> believed(std::optional<long long> bound) const {
    std::optional<long long> v = said;
    if (!v && refused) v = taken + (*refused - taken) / 2;
    if (bound) v = v ? std::min(*v, *bound) : *bound;
    if (v && *v < taken) v = taken;
    return v;
  }

  // What the server took, or named while nothing contradicts it.
  std::optional<long long> shown() const {
    std::optional<long long> v = said;
    if (taken > 0) v = std::max(v.value_or(0), taken);
    return v;
  }
};

// What /props said: a slot's context, the slots, and the settings that
// tell one server from another at the same URL.
struct Props {
  std::optional<long long> context;
  std::optional<long long> slots;
  std::string identity;
  std::string model;  // the model file it names ("model_path"), "" for none
};

// Each Known made gets a number of its own (sizes_generation).
std::atomic<std::uint64_t> g_generations{0};

struct Known {
  std::uint64_t generation = ++g_generations;
  bool props_read = false;
  double props_next = 0.0;  // monotonic: no ask before this
  double props_asked = 0.0;  // monotonic: the last ask began
  Props props;
  Shown input;   // embedding inputs and rerank pairs
  Shown prompt;  // completion prompts (its said limit is a slot's context)
  long long embed_extra = 2;
  long long rerank_extra = 4;
  long long chat_extra = kChatTemplateTokens;
  bool tokenizes = true;
  // The width of its vectors, and one of another width seen since in a row.
  std::size_t width = 0;
  std::size_t other_width = 0;
  int other_seen = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Known> by_url;
};

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Registry& registry() {
  static auto* r = new Registry;  // used by threads that may outlive statics
  return *r;
}

// The number written right after `marker` in `text` (digits only).
std::optional<long long> number_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + marker.size();
  long long v = 0;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 18) {
    v = v * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

std::optional<long long> whole_number(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  const long long n = v->get<long long>();
  if (n <= 0) return std::nullopt;
  return n;
}

enum class PropsAnswer { kNone, kAbsent, kRead };

// Reads /props: a slot's context, the slots, and the settings that name
// the server. kNone when it did not answer or is loading.
PropsAnswer read_props(const std::string& url, Props& out) {
  const ModelReply r = model_call(url, {"GET", "/props", "", kPropsTimeoutSec, kFixedAnswerBytes, nullptr});
  // A server found stopped or loading is forgotten, as by any call.
  note_reply(url, r);
  // A server without /props (it answers 404) has nothing more to say.
  if (r.error.empty() && r.status == 404) return PropsAnswer::kAbsent;
  if (!r.ok()) return PropsAnswer::kNone;
  const std::optional<Json> doc = base::parse_json(r.body);
  if (!doc || !doc->is_object()) return PropsAnswer::kRead;
  const Json* settings = base::find(*doc, "default_generation_settings");
  if (settings && settings->is_object()) out.context = whole_number(base::find(*settings, "n_ctx"));
  out.slots = whole_number(base::find(*doc, "total_slots"));
  if (const Json* model = base::find(*doc, "model_path"); model && model->is_string()) out.model = model->get<std::string>();
  for (const char* key : {"model_path", "build_info", "total_slots", "n_ubatch", "n_batch"}) {
    if (const Json* v = base::find(*doc, key)) out.identity += std::string(key) + "=" + base::dump_compact(*v) + ";";
  }
  out.identity += "n_ctx=" + std::to_string(out.context.value_or(0));
  return PropsAnswer::kRead;
}

long long& extra_of(Known& k, InputKind kind) {
  return kind == InputKind::kEmbed ? k.embed_extra : kind == InputKind::kRerank ? k.rerank_extra : k.chat_extra;
}

void settle(Known& k) {
  // Embedding inputs and rerank pairs share the limit; the smaller of
  // their marks leaves the most text for it.
  k.input.settle(std::min(k.embed_extra, k.rerank_extra));
  k.prompt.settle(k.chat_extra);
}

ServerSizes sizes_of(const Known& k) {
  ServerSizes s;
  // A slot's context bounds every input; the physical batch, which may be
  // smaller and which the server does not list, is told by its refusals.
  s.input_limit = k.input.believed(k.props.context);
  s.input_shown = k.input.shown();
  s.context = k.prompt.believed(k.props.context);
  s.slots = k.props.slots;
  s.embed_extra = k.embed_extra;
  s.rerank_extra = k.rerank_extra;
  s.chat_extra = k.chat_extra;
  s.tokenizes = k.tokenizes;
  s.input_taken_bytes = k.input.taken_bytes;
  return s;
}

// A named limit that leaves a text room beside the marks.
bool plausible(long long limit, long long extra) { return limit - extra >= kMinTextTokens; }

// A named limit for `shown`, kept when nothing the server did contradicts
// it (the smaller of two named).
void hear_limit(Shown& shown, long long limit, long long extra) {
  Shown trial = shown;
  trial.said = shown.said ? std::min(*shown.said, limit) : limit;
  trial.settle(extra);
  if (trial.said) shown.said = trial.said;
}

// Asks /props when `due` says so of what is known, and takes its answer:
// settings or a model other than those it named before make it another
// server, and what was learnt of the one before is forgotten, as it is
// when the ask finds the server stopped or loading (`forgot`).
template <typename Due>
ServerSizes ask_props(const std::string& url, Due due, bool* forgot) {
  Registry& reg = registry();
  const double now = steady_now();
  bool recheck = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    Known& known = reg.by_url[url];
    if (!due(known, now)) return sizes_of(known);
    recheck = known.props_read;
    generation = known.generation;
    // Asked by this caller: others go on with what is known meanwhile.
    known.props_asked = now;
    known.props_next = now + kPropsRetrySec;
  }
  Props asked;
  const PropsAnswer answer = read_props(url, asked);
  std::lock_guard<std::mutex> lock(reg.mu);
  Known& known = reg.by_url[url];
  if (answer != PropsAnswer::kNone && recheck && known.props_read && asked.identity != known.props.identity) {
    known = Known();
  }
  if (forgot != nullptr) *forgot = known.generation != generation;
  if (answer == PropsAnswer::kNone) return sizes_of(known);
  known.props_read = true;
  known.props_asked = now;
  known.props_next = now + g_props_recheck_sec.load();
  known.props = std::move(asked);
  settle(known);
  return sizes_of(known);
}

void forget_server(const std::string& url) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.by_url.erase(url);
}

bool lost_connection(const std::string& error) {
  const std::string e = base::lower(error);
  if (e.find("timed out") != std::string::npos || e.find("timeout") != std::string::npos ||
      e.find("cancelled") != std::string::npos) {
    return false;
  }
  for (const char* sign : {"connect", "empty reply", "recv failure", "send failure"}) {
    if (e.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<SizeRefusal> size_refusal(int status, std::string_view body) {
  if (status < 400 || status == 503) return std::nullopt;
  const std::optional<Json> doc = base::parse_json(body);
  if (!doc || !doc->is_object()) {
    // A proxy in front of the server refuses a request too large for it
    // with a page of its own: no count, no limit, and no input named.
    if (status != 413) return std::nullopt;
    SizeRefusal out;
    out.whole_request = true;
    out.words = "HTTP status 413 (the request is too large)";
    return out;
  }
  const Json* error = base::find(*doc, "error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const Json* message = base::find(*error, "message");
  const Json* type = base::find(*error, "type");
  const std::string words = message && message->is_string() ? message->get<std::string>() : "";
  const bool context_type = type && type->is_string() && type->get<std::string>() == "exceed_context_size_error";
  SizeRefusal out;
  out.words = words;
  out.counted = number_after(words, "input (");
  if (!out.counted) out.counted = number_after(words, "request (");
  if (std::optional<long long> n = whole_number(base::find(*error, "n_prompt_tokens"))) out.counted = n;
  if (std::optional<long long> batch = number_after(words, "current batch size: ")) {
    out.limit = batch;
  } else if (std::optional<long long> ctx = number_after(words, "context size (")) {
    out.limit = ctx;
    out.context = true;
  }
  if (std::optional<long long> n_ctx = whole_number(base::find(*error, "n_ctx")); n_ctx && !out.limit) {
    out.limit = n_ctx;
    out.context = true;
  }
  const bool says_context = words.find("context size") != std::string::npos;
  const bool says_size = out.limit.has_value() || context_type || words.find("too large") != std::string::npos ||
                         says_context || status == 413;
  if (!says_size) return std::nullopt;
  if (context_type || says_context) out.context = true;
  // Words that name a limit no larger than the count they refused are not
  // what any server says of its size: neither number is read.
  if (out.limit && out.counted && *out.counted <= *out.limit) {
    out.limit.reset();
    out.counted.reset();
  }
  if (out.limit && *out.limit <= 0) out.limit.reset();
  if (out.counted && *out.counted <= 0) out.counted.reset();
  return out;
}

ServerSizes server_sizes(const std::string& url) {
  return ask_props(url, [](const Known& k, double now) { return now >= k.props_next; }, nullptr);
}

bool recheck_server_sizes(const std::string& url, double fresh_sec) {
  bool forgot = false;
  ask_props(url, [fresh_sec](const Known& k, double now) { return now >= k.props_asked + fresh_sec; }, &forgot);
  return forgot;
}

ServerSizes sizes_to_cut_by(const std::string& url, const ServerSizes& sizes, InputKind kind, long long bytes) {
  const std::optional<long long> budget = text_budget(sizes, kind);
  if (!budget || bytes <= *budget || !recheck_server_sizes(url, kPropsFreshSec)) return sizes;
  return server_sizes(url);
}

std::uint64_t sizes_generation(const std::string& url) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.by_url.find(url);
  // Nothing known (forgotten, or never asked): no Known has the number 0.
  return it == reg.by_url.end() ? 0 : it->second.generation;
}

ServedModel served_model(const std::string& url) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.by_url.find(url);
  if (it == reg.by_url.end()) return {};
  return {it->second.props.model, it->second.width};
}

bool names_a_limit(const SizeRefusal& refusal) {
  // Beside the fewest marks a server adds to an input.
  return refusal.limit && plausible(*refusal.limit, ServerSizes().embed_extra);
}

ServerSizes known_server_sizes(const std::string& url) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.by_url.find(url);
  return it == reg.by_url.end() ? ServerSizes() : sizes_of(it->second);
}

Lesson learn_refusal(const std::string& url, InputKind kind, const SizeRefusal& refusal,
                     std::optional<long long> our_count, long long our_bytes) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  Known& k = reg.by_url[url];
  const bool chat = kind == InputKind::kChat;
  {
    const Shown& seen = chat ? k.prompt : k.input;
    const long long marks = chat ? k.chat_extra : std::min(k.embed_extra, k.rerank_extra);
    const bool named = refusal.limit && plausible(*refusal.limit, marks);
    // Whether the input refused may be longer than every one it took: by
    // the server's count or ours, and at a server that cannot count, by
    // the bytes of their texts too.
    const bool longer = (refusal.counted && *refusal.counted > seen.taken) ||
                        (our_count && *our_count + extra_of(k, kind) > seen.taken) ||
                        (!refusal.counted && !our_count);
    const bool by_bytes = !k.tokenizes && our_bytes > 0 && our_bytes <= seen.taken_bytes;
    if (!longer || by_bytes || (named && *refusal.limit < seen.taken)) {
      if (!named) return {sizes_of(k), false};
      // Its words say it takes less than it took: it is another server
      // now (started again with a smaller batch), whatever its URL.
      const bool tokenizes = k.tokenizes;
      k = Known();
      k.tokenizes = tokenizes;
    }
  }
  Shown& shown = chat ? k.prompt : k.input;
  long long& extra = extra_of(k, kind);
  // A count of the server's above ours tells the marks it adds, unless it
  // would mean more than marks can be.
  if (refusal.counted && our_count && *refusal.counted - *our_count > extra &&
      *refusal.counted - *our_count <= (chat ? kMaxChatExtra : kMaxInputExtra)) {
    extra = *refusal.counted - *our_count;
  }
  // The input it refused, in its tokens: its own count unless that
  // contradicts what it took, else ours.
  std::optional<long long> refused;
  if (refusal.counted && *refusal.counted > shown.taken) {
    refused = refusal.counted;
  } else if (our_count && *our_count + extra > shown.taken) {
    refused = *our_count + extra;
  }
  if (refused) shown.refused = shown.refused ? std::min(*shown.refused, *refused) : *refused;
  if (refusal.limit && (refused || !refusal.counted)) {
    hear_limit(shown, *refusal.limit, extra);
    // A slot's context bounds a completion's prompt too.
    if (refusal.context && !chat) hear_limit(k.prompt, *refusal.limit, k.chat_extra);
  }
  settle(k);
  return {sizes_of(k), true};
}

void note_taken(const std::string& url, InputKind kind, long long tokens, long long bytes) {
  if (tokens <= 0 && bytes <= 0) return;
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  Known& k = reg.by_url[url];
  Shown& shown = kind == InputKind::kChat ? k.prompt : k.input;
  shown.taken = std::max(shown.taken, tokens);
  shown.taken_bytes = std::max(shown.taken_bytes, bytes);
  settle(k);
}

void note_no_pieces(const std::string& url) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.by_url[url].tokenizes = false;
}

void note_reply(const std::string& url, const base::HttpResponse& r) {
  if ((r.error.empty() && r.status == 503) || (!r.error.empty() && lost_connection(r.error))) forget_server(url);
}

std::size_t vector_width(const std::string& url, const std::vector<std::size_t>& widths) {
  if (widths.empty()) return 0;
  // The most common width; of two as common, the one listed first.
  std::size_t best = widths.front();
  long long best_n = 0;
  for (std::size_t w : widths) {
    const long long n = std::count(widths.begin(), widths.end(), w);
    if (n > best_n) {
      best = w;
      best_n = n;
    }
  }
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  Known& k = reg.by_url[url];
  if (k.width == 0 || std::find(widths.begin(), widths.end(), k.width) != widths.end()) {
    if (k.width == 0) k.width = best;
    k.other_width = 0;
    k.other_seen = 0;
    return k.width;
  }
  if (k.other_width != best) {
    k.other_width = best;
    k.other_seen = 0;
  }
  k.other_seen += static_cast<int>(best_n);
  if (k.other_seen < 2) return k.width;
  // Another model answers at this URL: nothing learnt of the one before
  // holds for it.
  k = Known();
  k.width = best;
  return best;
}

std::optional<long long> text_budget(const ServerSizes& sizes, InputKind kind) {
  if (!sizes.input_limit) return std::nullopt;
  const long long extra = kind == InputKind::kEmbed ? sizes.embed_extra : sizes.rerank_extra;
  return std::max<long long>(1, *sizes.input_limit - extra);
}

std::optional<long long> shown_text_budget(const ServerSizes& sizes, InputKind kind) {
  if (!sizes.input_shown) return std::nullopt;
  const long long extra = kind == InputKind::kEmbed ? sizes.embed_extra : sizes.rerank_extra;
  return std::max<long long>(1, *sizes.input_shown - extra);
}

void set_props_recheck_for_test(std::optional<double> seconds) {
  g_props_recheck_sec.store(seconds.value_or(kPropsRecheckSec));
}

void forget_server_sizes_for_test() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.by_url.clear();
}

}  // namespace tamberlow::model_runtime
