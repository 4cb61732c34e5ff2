#include "engine/hooks/recall_daemon/daemon/request_keys.h"

#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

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

Json given_or_null(const Json& req, std::string_view key) { return base::get_or(req, key, nullptr); }

std::string loose_text(const Json& req, std::string_view key) {
  const Json v = base::get_or(req, key, "");
  return v.is_string() ? v.get<std::string>() : base::value_text(v);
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

const Json& ws_as_sent(const Json& req) {
  static const Json kEmptyText = "";
  const Json* ws = base::find(req, "ws");
  return ws != nullptr ? *ws : kEmptyText;
}

std::string ws_text(const Json& req) { return text_key(req, "ws"); }

Json ws_keep_null(const Json& req) {
  const Json* ws = base::find(req, "ws");
  return ws == nullptr ? Json("") : ws->is_null() ? Json(nullptr) : Json(ws_text(req));
}

std::optional<double> fact_salience(const Json* v) {
  if (v == nullptr || !base::truthy(*v)) return FACT_SALIENCE;
  // to_real refuses non-finite values, so "nan" and "inf" are unreadable.
  std::optional<double> s = base::to_real(*v);
  if (!s) return std::nullopt;
  return std::max(FACT_SALIENCE_MIN, std::min(*s, FACT_SALIENCE_MAX));
}

std::string fact_scope(const Json* v, std::string_view dflt) {
  if (v == nullptr || !base::truthy(*v)) return std::string(dflt);
  if (!v->is_string()) throw std::invalid_argument("scope must be text, not " + base::value_text(*v));
  return v->get<std::string>();
}

RememberFact parse_fact(const Json& obj, std::string_view dflt_scope, FactFrom from) {
  const bool single = from == FactFrom::kRequest;
  RememberFact fact;
  fact.text = single ? Json(text_key(obj, "text")) : key_or(obj, "text", "");
  fact.kind = key_or(obj, "type", "semantic");
  fact.scope = fact_scope(base::find(obj, "scope"), dflt_scope);
  fact.pinned = base::truthy(key_or(obj, "pinned", false));
  if (single) fact.source = key_or(obj, "source", std::string(AGENT_TOOL_SOURCE));
  const Json* salience = base::find(obj, "salience");
  const std::optional<double> s = fact_salience(salience);
  if (!s && single) throw std::invalid_argument("salience is not a number: " + base::value_text(*salience));
  fact.salience = s.value_or(FACT_SALIENCE);
  const std::pair<std::string_view, Json*> optional_fields[] = {
      {"tags", &fact.tags},       {"polarity", &fact.polarity}, {"why", &fact.why},
      {"detail", &fact.detail},   {"subject", &fact.subject},   {"command", &fact.command},
      {"relations", &fact.relations}, {"model", &fact.model}};
  for (const auto& [key, field] : optional_fields) *field = single ? key_or(obj, key) : given_or_null(obj, key);
  return fact;
}

}  // namespace tamberlow::recall_daemon
