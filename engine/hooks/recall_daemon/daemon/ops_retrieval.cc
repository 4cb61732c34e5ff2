// The retrieval ops of the router: "retrieve", the context block injected
// before a prompt (and the recall tool's answer). The handler stays thin:
// the prompt hook waits only 2.0 s, so it adds one availability check that
// never waits for a model server, the key reads and one engine call.
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

// The value of a text that spells a whole number too large for 64 bits (a
// real number's text, with a point or an exponent, is no whole number).
std::optional<double> whole_text_value(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  return base::parse_real(text);
}

}  // namespace

std::string text_key(const Json& req, std::string_view key) {
  const Json* v = base::find(req, key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) throw std::invalid_argument(std::string(key) + " must be text, not " + base::value_text(*v));
  return v->get<std::string>();
}

long long request_whole(const Json& req, std::string_view key, long long dflt) {
  const Json* v = base::find(req, key);
  if (v == nullptr) return dflt;
  // A number keeps its whole part, a text must be a whole number; null and
  // everything else fail the request. A whole number past the 64-bit range
  // stands at the range's end: no count of anything reaches it.
  if (v->is_number() || v->is_string() || v->is_boolean()) {
    if (std::optional<long long> n = base::to_int(*v)) return *n;
    if (v->is_number_unsigned()) return LLONG_MAX;
    const std::optional<double> real = v->is_number_float() ? base::to_real(*v) : whole_text_value(*v);
    if (real) return *real < 0 ? LLONG_MIN : LLONG_MAX;
  }
  throw std::invalid_argument(std::string(key) + " is not a whole number: " + base::value_text(*v));
}

Json request_ws(const Json& req) {
  const Json* ws = base::find(req, "ws");
  return ws == nullptr ? Json("") : ws->is_null() ? Json(nullptr) : Json(text_key(req, "ws"));
}

Json op_retrieve(MemoryEngine& engine, const OpRequest& r) {
  if (!engine.has_embedder()) return {{"error", "models-offline"}, {"unavailable", true}, {"block", ""}};
  const Json& req = r.req;
  const Json ws = request_ws(req);
  const std::string root = text_key(req, "root");
  const std::string query = text_key(req, "query");
  RetrieveOptions opts;
  opts.budget = request_whole(req, "budget", entry_vault::DEFAULT_BUDGET);
  opts.agent = req.value("agent", Json(nullptr));
  opts.context = req.value("context", Json(nullptr));
  return {{"block", engine.retrieve(ws, root, query, opts)}};
}

}  // namespace tamberlow::recall_daemon
