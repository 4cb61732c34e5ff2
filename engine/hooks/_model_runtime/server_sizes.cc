#include "engine/hooks/_model_runtime/server_sizes.h"

#include "engine/base/json_text.h"
#include "engine/base/value.h"
#include "engine/hooks/_model_runtime/call_bounds.h"

#include <algorithm>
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

struct Known {
  ServerSizes sizes;
  bool props_read = false;
  double props_next = 0.0;  // monotonic: no ask before this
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

// Reads /props: a slot's context and the slots.
void read_props(const std::string& url, Known& known, double now) {
  const ModelReply r = model_call(url, {"GET", "/props", "", kPropsTimeoutSec, kFixedAnswerBytes, nullptr});
  // A server without /props (it answers 404) has nothing more to say; one
  // that did not answer or is loading is asked again later.
  if (r.error.empty() && r.status == 404) {
    known.props_read = true;
    return;
  }
  if (!r.ok()) {
    known.props_next = now + kPropsRetrySec;
    return;
  }
  known.props_read = true;
  const std::optional<Json> doc = base::parse_json(r.body);
  if (!doc || !doc->is_object()) return;
  if (const Json* settings = base::find(*doc, "default_generation_settings"); settings && settings->is_object()) {
    if (std::optional<long long> n = whole_number(base::find(*settings, "n_ctx"))) known.sizes.context = *n;
  }
  if (std::optional<long long> slots = whole_number(base::find(*doc, "total_slots"))) known.sizes.slots = *slots;
  // A slot's context bounds every input; the physical batch, which may be
  // smaller and which the server does not list, is said by its first
  // refusal.
  if (const std::optional<long long> limit = known.sizes.context) {
    known.sizes.input_limit = known.sizes.input_limit ? std::min(*known.sizes.input_limit, *limit) : *limit;
  }
}

}  // namespace

std::optional<SizeRefusal> size_refusal(int status, std::string_view body) {
  if (status < 400 || status == 503) return std::nullopt;
  const std::optional<Json> doc = base::parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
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
  const bool says_size = out.limit.has_value() || context_type || words.find("too large") != std::string::npos ||
                         words.find("context size") != std::string::npos;
  if (!says_size) return std::nullopt;
  if (context_type) out.context = true;
  return out;
}

ServerSizes server_sizes(const std::string& url) {
  Registry& reg = registry();
  const double now = steady_now();
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    Known& known = reg.by_url[url];
    if (known.props_read || now < known.props_next) return known.sizes;
    // Asked by this caller: others go on with what is known meanwhile.
    known.props_next = now + kPropsRetrySec;
  }
  Known asked;
  read_props(url, asked, now);
  std::lock_guard<std::mutex> lock(reg.mu);
  Known& known = reg.by_url[url];
  known.props_read = known.props_read || asked.props_read;
  known.props_next = asked.props_next;
  if (asked.sizes.context) known.sizes.context = asked.sizes.context;
  if (asked.sizes.slots) known.sizes.slots = asked.sizes.slots;
  if (asked.sizes.input_limit) {
    known.sizes.input_limit =
        known.sizes.input_limit ? std::min(*known.sizes.input_limit, *asked.sizes.input_limit) : *asked.sizes.input_limit;
  }
  return known.sizes;
}

ServerSizes learn_refusal(const std::string& url, InputKind kind, const SizeRefusal& refusal,
                          std::optional<long long> our_count) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  ServerSizes& sizes = reg.by_url[url].sizes;
  if (refusal.limit) {
    sizes.input_limit = sizes.input_limit ? std::min(*sizes.input_limit, *refusal.limit) : *refusal.limit;
    if (refusal.context) sizes.context = sizes.context ? std::min(*sizes.context, *refusal.limit) : *refusal.limit;
  }
  long long& extra = kind == InputKind::kEmbed    ? sizes.embed_extra
                     : kind == InputKind::kRerank ? sizes.rerank_extra
                                                  : sizes.chat_extra;
  if (refusal.counted && our_count && *refusal.counted > *our_count) {
    extra = std::max(extra, *refusal.counted - *our_count);
  } else if (!refusal.limit || (refusal.counted && *refusal.counted <= *refusal.limit)) {
    // Refused without a count that explains it: leave more room.
    extra = std::max<long long>(extra * 2, extra + 8);
  }
  return sizes;
}

void note_no_pieces(const std::string& url) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.by_url[url].sizes.tokenizes = false;
}

std::optional<long long> text_budget(const ServerSizes& sizes, InputKind kind) {
  if (!sizes.input_limit) return std::nullopt;
  const long long extra = kind == InputKind::kEmbed ? sizes.embed_extra : sizes.rerank_extra;
  return std::max<long long>(1, *sizes.input_limit - extra);
}

void forget_server_sizes_for_test() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.by_url.clear();
}

}  // namespace tamberlow::model_runtime
