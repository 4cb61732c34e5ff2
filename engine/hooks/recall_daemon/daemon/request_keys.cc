/*
 * Reads the fields of a JSON request by key and checks them. Most readers treat a missing key as a
 * default or as nothing, and the checking ones throw std::invalid_argument with the key's name and
 * the value that was sent. parse_fact puts them together to turn one object into a RememberFact,
 * and is stricter with a fact that is itself the request than with one from elsewhere.
 */
#include "engine/hooks/recall_daemon/daemon/request_keys.h"

#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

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

// A missing key and a null both read as empty text; a number, list or other value fails the
// request instead of being printed into a text.
std::string text_key(const Json& req, std::string_view key) {
  const Json* v = base::find(req, key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) throw std::invalid_argument(std::string(key) + " must be text, not " + base::value_text(*v));
  return v->get<std::string>();
}

// Keeps "not given" apart from an empty text: missing or null gives null, while "" stays "". The
// type check is that of text_key.
Json text_or_null(const Json& req, std::string_view key) {
  const Json* v = base::find(req, key);
  return v == nullptr || v->is_null() ? Json(nullptr) : Json(text_key(req, key));
}

// Only a missing key takes the default; a null that was sent comes back as null, and no type is
// checked.
Json key_or(const Json& req, std::string_view key, const Json& dflt) {
  const Json* v = base::find(req, key);
  return v != nullptr ? *v : dflt;
}

Json given_or_null(const Json& req, std::string_view key) { return base::get_or(req, key, nullptr); }

// The lenient counterpart of text_key: a value that is no text is taken in its printed form
// instead of failing.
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
    // An unsigned number that to_int could not hold lies above the signed range, such as
    // 18446744073709551615.
    if (v->is_number_unsigned()) return LLONG_MAX;
    // The text "99999999999999999999" reads as about 1e20 and gives LLONG_MAX, and with a minus
    // sign LLONG_MIN. The text "1e30" yields nothing here because of its exponent, and so reaches
    // the throw.
    const std::optional<double> real = v->is_number_float() ? base::to_real(*v) : whole_text_value(*v);
    if (real) return *real < 0 ? LLONG_MIN : LLONG_MAX;
  }
  throw std::invalid_argument(std::string(key) + " is not a whole number: " + base::value_text(*v));
}

namespace {

// Whether the fields of an ISO-8601 text that full-matched the pattern of
// check_time_key name a day of the calendar and a time of day: the parts
// the text leaves out count as the first of their range.
bool on_the_calendar(const base::Match& m) {
  // A group that took no part in the match gives the default, so "2025-06" is checked as the first
  // of June at 00:00:00. The pattern allows two or four digits per field, so stoi cannot overflow.
  auto field = [&](std::size_t group, int dflt) { return m.has(group) ? std::stoi(m.str(group)) : dflt; };
  const int year = field(1, 1), month = field(3, 1), day = field(5, 1);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // A day past the month's end comes back as a day of the next month.
  const base::CivilDate back = base::civil_from_days(base::days_from_civil(year, month, day));
  // 2025-02-30 comes back as 2025-03-02 and is refused; 2024-02-29 comes back unchanged and
  // passes.
  if (back.year != year || back.month != month || back.day != day) return false;
  // Hour 24 and second 60 are refused, and a zone offset may reach 23:59. The fraction of a second
  // needs no check.
  return field(7, 0) <= 23 && field(8, 0) <= 59 && field(10, 0) <= 59 && field(13, 0) <= 23 && field(15, 0) <= 59;
}

}  // namespace

// Only checks: the value stays in the request as it was sent. Missing, null and empty text all
// pass as "not given".
void check_time_key(const Json& req, std::string_view key, TimeForms forms) {
  // Year (1), month (3), day (5), hour (7), minute (8), second (10), fraction
  // and zone (its hours 13 and minutes 15), each part only after the one
  // before it.
  static const base::Regex kIso(
      R"(^([0-9]{4})(-([0-9]{2})(-([0-9]{2})([T ]([0-9]{2}):([0-9]{2})(:([0-9]{2})([.,][0-9]+)?)?(Z|[+-]([0-9]{2})(:?([0-9]{2}))?)?)?)?)?$)");
  static const base::Regex kSpan(R"(^\d+\s*[dhw]$)");
  const Json* v = base::find(req, key);
  if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    // A text of the right shape that names no real day, such as 2025-13-01, gets its own message,
    // so the sender is not told that the format was wrong.
    if (const std::optional<base::Match> m = kIso.full_match(text)) {
      if (on_the_calendar(*m)) return;
      throw std::invalid_argument(std::string(key) + " is not a date on the calendar: " + base::dump_compact(*v));
    }
    // A span may have spaces around it and capital letters, so " 7D " passes; a date is matched
    // exactly as sent.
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

// Returns nothing for a missing or null flag, so a caller can tell "not given" from false.
std::optional<bool> optional_flag(const Json& req, std::string_view key) {
  const Json* v = base::find(req, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (std::optional<bool> flag = base::to_flag(*v)) return flag;
  throw std::invalid_argument(std::string(key) + " must be true or false, not " + base::dump_compact(*v));
}

bool flag_key(const Json& req, std::string_view key, bool dflt) { return optional_flag(req, key).value_or(dflt); }

// Compares without regard to case or outer spaces and returns the cleaned word, so " Avoid " gives
// "avoid" where that is allowed. Null and empty text mean no choice; anything else outside the
// list throws with the allowed words.
std::optional<std::string> choice_value(const Json& v, std::string_view name,
                                        std::span<const std::string_view> allowed) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
  if (v.is_string()) {
    std::string word = base::lower(base::strip(v.get_ref<const std::string&>()));
    if (std::find(allowed.begin(), allowed.end(), word) != allowed.end()) return word;
  }
  std::string listed;
  for (std::string_view a : allowed) listed += (listed.empty() ? "" : ", ") + std::string(a);
  throw std::invalid_argument(std::string(name) + " must be " + (allowed.size() == 1 ? "" : "one of ") + listed +
                              ", not " + base::dump_compact(v));
}

std::optional<std::string> choice_key(const Json& req, std::string_view key, std::span<const std::string_view> allowed) {
  const Json* v = base::find(req, key);
  return v == nullptr ? std::nullopt : choice_value(*v, key, allowed);
}

// The reference points into `req`, or to a static empty text when the key is missing, so it must
// not outlive the request. No type is checked here.
const Json& ws_as_sent(const Json& req) {
  static const Json kEmptyText = "";
  const Json* ws = base::find(req, "ws");
  return ws != nullptr ? *ws : kEmptyText;
}

std::string ws_text(const Json& req) { return text_key(req, "ws"); }

// Three outcomes: a missing key gives "", a null stays null, and a text is itself; other types
// throw through text_key.
Json ws_keep_null(const Json& req) {
  const Json* ws = base::find(req, "ws");
  return ws == nullptr ? Json("") : ws->is_null() ? Json(nullptr) : Json(ws_text(req));
}

// Nothing comes back only for a value that was given but cannot be read; a missing or falsy one
// takes the default. The caller decides whether unreadable is an error.
std::optional<double> fact_salience(const Json* v) {
  if (v == nullptr || !base::truthy(*v)) return FACT_SALIENCE;
  // to_real refuses non-finite values, so "nan" and "inf" are unreadable.
  std::optional<double> s = base::to_real(*v);
  if (!s) return std::nullopt;
  // A number out of range is moved to the nearest limit, not refused.
  return std::max(FACT_SALIENCE_MIN, std::min(*s, FACT_SALIENCE_MAX));
}

// `dflt` is used as it stands, without a check against the allowed scopes.
std::string fact_scope(const Json& obj, std::string_view dflt) {
  return choice_key(obj, "scope", entry_vault::SCOPES).value_or(std::string(dflt));
}

Json choice_or_null(const Json& req, std::string_view key, std::span<const std::string_view> allowed) {
  const std::optional<std::string> v = choice_key(req, key, allowed);
  return v ? Json(*v) : Json(nullptr);
}

// A fact that is the request itself fails on an unreadable salience and takes its source from the
// object; a fact from elsewhere falls back to the default salience and leaves source untouched. An
// empty text is not refused here in either case.
RememberFact parse_fact(const Json& obj, std::string_view dflt_scope, FactFrom from) {
  const bool single = from == FactFrom::kRequest;
  RememberFact fact;
  if (single) {
    fact.text = text_key(obj, "text");
  } else {
    fact.text = key_or(obj, "text", "");
    // Null is let through and stays null here, whereas text_key above turns it into "".
    if (!fact.text.is_string() && !fact.text.is_null()) {
      throw std::invalid_argument("text must be text, not " + base::value_text(fact.text));
    }
  }
  fact.kind = choice_key(obj, "type", scoring::ENTRY_TYPES).value_or("semantic");
  fact.scope = fact_scope(obj, dflt_scope);
  fact.pinned = flag_key(obj, "pinned", false);
  if (single) fact.source = key_or(obj, "source", std::string(AGENT_TOOL_SOURCE));
  const Json* salience = base::find(obj, "salience");
  const std::optional<double> s = fact_salience(salience);
  // The pointer is not null here: fact_salience returns nothing only for a value that was present.
  if (!s && single) throw std::invalid_argument("salience is not a number: " + base::value_text(*salience));
  fact.salience = s.value_or(FACT_SALIENCE);
  fact.polarity = choice_or_null(obj, "polarity", scoring::POLARITIES);
  fact.tags = fact_tags(obj);
  // Folded into the stored text, a reason that is no text would be stored
  // as its printed form ("because ['a']").
  fact.why = text_or_null(obj, "why");
  // Pairs each key with the address of its field in `fact`, so the loop below writes straight into
  // the result. These values are taken over without a type check.
  const std::pair<std::string_view, Json*> optional_fields[] = {{"detail", &fact.detail},
                                                                {"subject", &fact.subject},
                                                                {"command", &fact.command},
                                                                {"relations", &fact.relations},
                                                                {"model", &fact.model}};
  for (const auto& [key, field] : optional_fields) *field = single ? key_or(obj, key) : given_or_null(obj, key);
  return fact;
}

// Gives null for missing or falsy tags and otherwise a list of texts: a lone "ci" becomes ["ci"].
// One item that is no text fails the whole list instead of being dropped.
Json fact_tags(const Json& obj) {
  const Json* tags = base::find(obj, "tags");
  if (tags == nullptr || !base::truthy(*tags)) return nullptr;
  if (tags->is_string()) return Json::array({*tags});
  if (tags->is_array() && std::all_of(tags->begin(), tags->end(), [](const Json& t) { return t.is_string(); })) {
    return *tags;
  }
  throw std::invalid_argument("tags must be a list of texts, not " + base::dump_compact(*tags));
}

}  // namespace tamberlow::recall_daemon
