/*
 * Turns the loosely typed JSON of candidates and entries into the values ingestion works with:
 * trimmed text, a bounded salience, provenance, tags and step ranges. Missing or wrongly typed
 * fields lead to a default, an empty value or nullopt. The recurrence test chains the date
 * helpers: it takes the entry's date text, turns it into a day number and compares that with
 * today. Apart from one shared regex no state is kept, and only the marking of session summaries
 * changes the record it is given.
 */
#include "engine/hooks/recall_daemon/ingest/records.h"

#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/calendar.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/predicates.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tamberlow::recall_daemon {

namespace {

namespace cal = scoring::detail;

// A field as text: "" when absent or null, strings as they are, anything else
// in its text form.
std::string field_text(const Json& c, std::string_view key) {
  const Json* v = base::find(c, key);
  if (v == nullptr || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : base::value_text(*v);
}

// The value of a run of decimal digits (any script), saturating far beyond
// any step number.
long long digits_value(std::string_view run) {
  long long n = 0;
  for (char32_t cp : base::to_u32(run)) {
    const int d = u_charDigitValue(static_cast<UChar32>(cp));
    if (d < 0) continue;
    // The bound is the largest n for which n * 10 + 9 still fits. Once n is LLONG_MAX it stays
    // above the bound, so further digits leave it there.
    n = n > (LLONG_MAX - 9) / 10 ? LLONG_MAX : n * 10 + d;
  }
  return n;
}

// Built at the first call and then shared by later ones.
const base::Regex& digit_runs() {
  static const base::Regex re("\\d+");
  return re;
}

// Days since 1970-01-01 of "Y-M-D" (three whole numbers naming a real date
// in years 1..9999); nullopt otherwise.
std::optional<std::int64_t> day_number(std::string_view text) {
  const std::vector<std::string> parts = base::split_on(text, "-");
  if (parts.size() != 3) return std::nullopt;
  long long v[3];
  for (int i = 0; i < 3; ++i) {
    std::optional<long long> n = base::parse_int(parts[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  // Checked before the casts to int, which could otherwise cut a huge number down to a plausible
  // one. Day 31 passes for any month here; converting to a day number and back catches the days a
  // month lacks.
  if (v[0] < 1 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31) return std::nullopt;
  const int y = static_cast<int>(v[0]), m = static_cast<int>(v[1]), d = static_cast<int>(v[2]);
  const std::int64_t days = cal::days_from_civil(y, m, d);
  const cal::CivilDate back = cal::civil_from_days(days);
  if (back.year != y || back.month != m || back.day != d) return std::nullopt;  // 31 April and the like
  return days;
}

// The entry's date text: the first 10 characters of `valid_from`, else of
// `created_at`, else "".
std::string entry_day(const Json& e) {
  // An empty or null valid_from falls through to created_at. The cut takes the date as written, so
  // "2020-01-01T00:00:00+00:00" gives "2020-01-01" with no shift between time zones.
  for (std::string_view key : {"valid_from", "created_at"}) {
    const Json* v = base::find(e, key);
    if (v && base::truthy(*v)) return base::cp_head(v->is_string() ? v->get<std::string>() : base::value_text(*v), 10);
  }
  return "";
}

}  // namespace

// Reconciliation compares words on this trimmed form, while its prompt and its embeddings take the
// text untrimmed.
std::string candidate_text(const Json& c) { return base::strip(field_text(c, "text")); }

std::string candidate_subject(const Json& c) { return base::strip(field_text(c, "subject")); }

// The steps have an order: the value read or the default, then the ceiling for scaffold notes,
// then the clamp, so the range holds whatever came before. An infinite value takes the default and
// not the nearest bound.
double ingest_salience(const Json& c, std::string_view text) {
  double s = DEFAULT_CANDIDATE_SALIENCE;
  if (const Json* v = base::find(c, "salience")) {
    // A NaN would pass every comparison of the clamp and be stored as is;
    // like any other unreadable value it takes the default.
    std::optional<double> r = base::to_real(*v);
    if (r && std::isfinite(*r)) s = *r;
  }
  // Only lowers: a note that already has less salience keeps it.
  if (_is_scaffold_note(text)) s = std::min(s, SCAFFOLD_NOTE_SALIENCE);
  return std::max(std::min(s, INGEST_SALIENCE_MAX), INGEST_SALIENCE_MIN);
}

Json ingest_provenance(const Json& c) {
  Json prov;
  const Json* p = base::find(c, "provenance");
  if (p && p->is_object() && !p->empty()) {
    prov = *p;
  } else {
    prov = Json{{"source", AUTO_LOCAL_SOURCE}};
  }
  // A speaker on the candidate itself overrides one inside its provenance. It is compared trimmed
  // and in lower case, so " User " is stored as "user"; any other name is ignored and leaves the
  // provenance as it was.
  if (const Json* sp = base::find(c, "speaker")) {
    const std::string who = base::lower(base::strip(sp->is_string() ? sp->get<std::string>() : base::value_text(*sp)));
    if (who == "user" || who == "assistant") prov["speaker"] = who;
  }
  return prov;
}

// A single string counts as a list of one, and elements that are not strings are dropped. The
// subject test below relies on that, as it reads each tag as a string.
Json ingest_tags(const Json& c, std::string_view subject) {
  Json tags = Json::array();
  if (const Json* t = base::find(c, "tags")) {
    if (t->is_string()) {
      tags.push_back(*t);
    } else if (t->is_array()) {
      for (const Json& tag : *t) {
        if (tag.is_string()) tags.push_back(tag);
      }
    }
  }
  if (!subject.empty()) {
    // Case is ignored only for the comparison: with a tag "deploy" the subject "Deploy" is not
    // added, but a new subject is appended in its own spelling.
    const std::string folded = base::casefold(subject);
    const bool present = std::any_of(tags.begin(), tags.end(),
                                     [&](const Json& tag) { return base::casefold(tag.get<std::string>()) == folded; });
    if (!present) tags.push_back(std::string(subject));
  }
  return tags;
}

// Trimmed before the cut, so leading blanks do not use up the limit, which counts characters and
// not bytes. Unlike field_text, a false value gives "" and not its text form.
std::string clipped_field(const Json& c, std::string_view key, std::size_t max) {
  const Json* v = base::find(c, key);
  if (v == nullptr || !base::truthy(*v)) return "";
  return base::cp_head(base::strip(v->is_string() ? v->get<std::string>() : base::value_text(*v)), max);
}

// The first two runs of digits make the range, in either order: "12-7" gives 7 to 12, "3" gives 3
// to 3, and in "4 to 9 of 20" the 20 is not read. Signs and words between them are ignored.
std::optional<StepSpan> _span(const Json& x) {
  const Json* prov = base::find(x, "provenance");
  if (prov == nullptr || !prov->is_object()) return std::nullopt;
  const Json* steps = base::find(*prov, "steps");
  if (steps == nullptr || !base::truthy(*steps)) return std::nullopt;
  const std::string text = steps->is_string() ? steps->get<std::string>() : base::value_text(*steps);
  std::vector<long long> nums;
  std::size_t pos = 0;
  while (nums.size() < 2) {
    std::optional<base::Match> m = digit_runs().search(text, pos);
    if (!m) break;
    nums.push_back(digits_value(std::string_view(text).substr(m->start(), m->end() - m->start())));
    pos = m->end();
  }
  if (nums.empty()) return std::nullopt;
  if (nums.size() == 1) return StepSpan{nums[0], nums[0]};
  return StepSpan{std::min(nums[0], nums[1]), std::max(nums[0], nums[1])};
}

// Both ends belong to a span: 3 to 5 and 5 to 8 overlap in step 5, while 3 to 5 and 6 to 8 are
// disjoint. This needs lo <= hi, which _span ensures.
bool spans_disjoint(const StepSpan& a, const StepSpan& b) { return a.hi < b.lo || b.hi < a.lo; }

// True when both are episodic and the entry's date is far enough from today; the candidate's own
// date is not consulted. An entry with no readable date gives false and so is treated like any
// other match.
bool _episodic_recurrence(const Json& cand, const Json& entry, const OptNow& now) {
  if (base::get_str(cand, "type") != "episodic" || base::get_str(entry, "type") != "episodic") return false;
  const std::string day = entry_day(entry);
  if (day.empty()) return false;
  const cal::CivilDate today = cal::local_date(now ? *now : scoring::_now_dt());
  const std::optional<std::int64_t> then = day_number(day);
  if (!then) return false;
  // Counts calendar days, not spans of 24 hours. The absolute value makes a date ahead of today
  // count like a past one, and a gap of exactly the limit is not yet a recurrence.
  const std::int64_t gap = cal::days_from_civil(today.year, today.month, today.day) - *then;
  return std::llabs(gap) > EPISODIC_RECUR_DAYS;
}

Json new_ingest_stats() { return Json{{"added", 0}, {"superseded", 0}, {"skipped", 0}, {"edges", 0}}; }

// --- Session summaries ---------------------------------------------------------------

bool is_session_gist(const Json& subject) {
  // The whole subject has to match after trimming and lowering; a longer subject that merely
  // begins with it does not.
  const std::string text = subject.is_null() ? std::string() : subject.is_string() ? subject.get<std::string>()
                                                                                 : base::value_text(subject);
  return base::lower(base::strip(text)) == SESSION_GIST_SUBJECT;
}

// Overwrites subject and type, so summaries of one workspace on one day share a subject. With an
// empty workspace it reads "session:na:" and the date.
void mark_session_gist(Json& cand, const std::string& ws, const base::DateTime& now) {
  Json tags = Json::array();
  // Tags that are not an array are discarded here, even a single string. The summary tag is added
  // only if absent, so marking twice does not repeat it.
  if (const Json* t = base::find(cand, "tags"); t != nullptr && t->is_array()) tags = *t;
  if (std::find(tags.begin(), tags.end(), Json(SESSION_SUMMARY_TAG)) == tags.end()) tags.push_back(SESSION_SUMMARY_TAG);
  cand["subject"] = "session:" + (ws.empty() ? std::string("na") : ws) + ":" + base::format_iso(now).substr(0, 10);
  cand["type"] = "episodic";
  cand["tags"] = std::move(tags);
}

}  // namespace tamberlow::recall_daemon
