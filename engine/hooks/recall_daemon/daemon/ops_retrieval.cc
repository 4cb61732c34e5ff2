// The retrieval ops of the router: "retrieve", the context block injected
// before a prompt (and the recall tool's answer); "deep_recall", the deep
// context of a hard question; "ask", the reader model's answer to one. The
// handlers stay thin: key reads and one engine call. "retrieve" adds one
// availability check that never waits for a model server, since the prompt
// hook waits only 2.0 s.
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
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

Json key_or(const Json& req, std::string_view key, const Json& dflt) {
  const Json* v = base::find(req, key);
  return v != nullptr ? *v : dflt;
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

void check_time_key(const Json& req, std::string_view key, TimeForms forms) {
  // Year, month, day, hour, minute, second, fraction and zone, each part
  // only after the one before it.
  static const base::Regex kIso(
      R"(^[0-9]{4}(-[0-9]{2}(-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}([.,][0-9]+)?)?(Z|[+-][0-9]{2}(:?[0-9]{2})?)?)?)?)?$)");
  static const base::Regex kSpan(R"(^\d+\s*[dhw]$)");
  const Json* v = base::find(req, key);
  if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    if (kIso.full_match(text)) return;
    if (forms == TimeForms::kTimeOrSpan && kSpan.full_match(base::lower(base::strip(text)))) return;
  }
  throw std::invalid_argument(std::string(key) + " is not a time" +
                              (forms == TimeForms::kTimeOrSpan ? " or a span" : "") + ": " +
                              base::dump_compact(*v) +
                              (forms == TimeForms::kTimeOrSpan ? " (give a date such as 2025-06-01, a time such as "
                                                                 "2025-06-01T10:00:00, or a span such as 7d, 48h or 2w)"
                                                               : " (give a date such as 2025-06-01 or a time such as "
                                                                 "2025-06-01T10:00:00)"));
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
  // The block is all this request answers: its traces may wait for the reply.
  opts.traces_after_reply = true;
  return {{"block", engine.retrieve(ws, root, query, opts)}};
}

Json op_ask(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  AskOptions opts;
  // Only the connection's own event cancels: a "__cancel__" key sent by a
  // client is data, never taken for it.
  opts.cancel = r.cancel;
  const Json ws = request_ws(req);
  const std::string root = text_key(req, "root");
  const std::string question = text_key(req, "question");
  opts.budget = request_whole(req, "budget", ASK_DEFAULT_BUDGET);
  return engine.ask(ws, root, question, opts);
}

Json op_deep_recall(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const Json ws = request_ws(req);
  const std::string root = text_key(req, "root");
  const std::string query = text_key(req, "query");
  RetrieveIterOptions opts;
  opts.budget = DEEP_RECALL_OP_BUDGET;
  opts.agent = req.value("agent", Json(nullptr));
  opts.force_deep = true;
  return {{"block", engine.retrieve_iter(ws, root, query, opts)}};
}

}  // namespace tamberlow::recall_daemon
