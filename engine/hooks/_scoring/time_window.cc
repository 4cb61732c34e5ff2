// The engine's clock texts, ages of stored timestamps, and the time windows
// that English phrases in a query name.
#include <cmath>
#include <stdexcept>

#include "engine/base/text.h"
#include "engine/hooks/_scoring/calendar.h"
#include "engine/hooks/_scoring/char_class.h"
#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::scoring {

namespace {

using detail::kMicrosPerDay;
using detail::kMicrosPerSecond;

// A rolling window of a fixed number of days.
struct DayRule {
  // Searched in the lower-cased query, so the patterns are written in lower case.
  base::Regex re;
  int days;
};

struct WindowPatterns {
  std::vector<DayRule> day_rules;
  base::Regex last_n;  // "last 3 weeks": count and unit
  base::Regex month;   // "in march"
};

// Joins the names of kMonthsEn with "|", so that the pattern and the later lookup of the matched
// name work from one table.
std::string month_alternatives() {
  std::string alt;
  for (const auto& m : kMonthsEn) {
    if (!alt.empty()) alt += '|';
    alt += m.name;
  }
  return alt;
}

// The expressions are compiled once, at the first call, and shared by later ones.
const WindowPatterns& patterns() {
  static const WindowPatterns p = [] {
    WindowPatterns w{
        {},
        base::Regex(R"(\b(?:last|past)\s+(\d{1,3})\s+(day|week|month)s?\b)"),
        base::Regex(R"(\bin\s+()" + month_alternatives() + R"()\b)"),
    };
    // Order matters, as the first rule that matches wins: "last month and today" gives 1 day, not
    // 45.
    w.day_rules.push_back({base::Regex(R"(\btoday\b)"), 1});
    w.day_rules.push_back({base::Regex(R"(\byesterday\b)"), 2});
    w.day_rules.push_back({base::Regex(R"(\bthis week\b)"), 7});
    w.day_rules.push_back({base::Regex(R"(\b(last|past) week\b)"), 14});
    w.day_rules.push_back({base::Regex(R"(\b(last|past) month\b)"), 45});
    w.day_rules.push_back({base::Regex(R"(\b(recently|lately)\b)"), 14});
    return w;
  }();
  return p;
}

// The decimal value of a run of digits of any script.
long long digits_value(std::string_view s) {
  // The digits come from a group of at most three, so the sum can't overflow. A digit may take
  // several bytes, hence the step by code point.
  long long v = 0;
  for (std::size_t i = 0; i < s.size();) {
    v = v * 10 + detail::digit_value(detail::next_cp(s, i));
  }
  return v;
}

// A duration of `days` days in microseconds, rounded to the microsecond.
std::int64_t days_to_micros(double days) {
  // Four million days are about 3.5e17 microseconds, well inside 64 bits; NaN and infinities are
  // refused here too.
  if (!std::isfinite(days) || std::fabs(days) > 4.0e6) throw std::out_of_range("date value out of range");
  double whole = 0.0;
  // Whole days are multiplied as integers, so rounding touches just the fraction: 1.5 is one day
  // plus 43,200,000,000 microseconds.
  const double frac = std::modf(days, &whole);
  return static_cast<std::int64_t>(whole) * kMicrosPerDay +
         static_cast<std::int64_t>(std::nearbyint(frac * static_cast<double>(kMicrosPerDay)));
}

// Works on a copy of `now`, so the result keeps its offset and awareness. A result out of range
// throws.
base::DateTime minus_days(const base::DateTime& now, double days) {
  base::DateTime t = now;
  t.micros -= days_to_micros(days);
  detail::check_timestamp_range(t);
  return t;
}

}  // namespace

base::DateTime _now_dt() {
  base::DateTime t;
  t.micros = static_cast<std::int64_t>(std::llround(base::now_unix() * 1e6));
  t.aware = true;
  t.offset_seconds = 0;
  return t;
}

std::string _now_iso() {
  base::DateTime t = _now_dt();
  // Floors to the whole second rather than rounding, so the text never runs ahead of the clock.
  t.micros = detail::floor_div(t.micros, kMicrosPerSecond) * kMicrosPerSecond;
  return base::format_iso(t);
}

// Gives 0.0 for an empty, unreadable or future timestamp, so callers can't tell these from a
// brand-new one.
double _age_days(const base::Json& ts, const base::DateTime& now) {
  if (!base::truthy(ts)) return 0.0;
  const std::string text = base::replace_all(base::value_text(ts), "Z", "+00:00");
  const std::optional<base::DateTime> t = base::parse_iso(text);
  // A time with an offset and one without can't be subtracted meaningfully.
  if (!t || t->aware != now.aware) return 0.0;
  const double age = static_cast<double>(now.micros - t->micros) / 1e6 / base::kSecondsPerDay;
  return age > 0.0 ? age : 0.0;
}

std::string _iso_days_ago(const base::DateTime& now, double days) { return base::format_iso(minus_days(now, days)); }

// Tries the fixed phrases, then "last N units", then a month name; the first hit decides, and
// without one there is no window.
std::optional<TimeWindow> _parse_time_window(std::string_view query, const std::optional<base::DateTime>& now) {
  std::string q;
  if (detail::is_ascii(query)) {
    q.assign(query);
    for (char& c : q) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    q = base::lower(query);
  }
  const base::DateTime ref = now ? *now : _now_dt();
  const WindowPatterns& p = patterns();

  std::optional<long long> days;
  for (const DayRule& rule : p.day_rules) {
    if (rule.re.contains(q)) {
      days = rule.days;
      break;
    }
  }
  if (!days) {
    if (std::optional<base::Match> m = p.last_n.search(q)) {
      const long long count = digits_value(m->str(1));
      const std::string unit = m->str(2);
      const long long factor = unit == "day" ? 1 : unit == "week" ? 7 : 31;
      // A quarter is added as slack, and halves round to even: "last 3 days" is 3.75, so 4; "last
      // 2 days" is 2.5, so 2. "last 0 days" is raised to 1.
      const double scaled = static_cast<double>(count * factor) * 1.25;
      days = std::max<long long>(1, static_cast<long long>(base::round_half_even(scaled)));
    }
  }
  if (days) {
    return TimeWindow{_iso_days_ago(ref, static_cast<double>(*days)), base::format_iso(ref)};
  }

  const std::optional<base::Match> m = p.month.search(q);
  if (!m) return std::nullopt;
  int month = 0;
  for (const auto& item : kMonthsEn) {
    // The pattern was built from these same names, so a match finds its number here.
    if (item.name == m->str(1)) month = item.value;
  }
  // A month not yet reached this year means last year's.
  const detail::CivilDate today = detail::local_date(ref);
  const int year = month <= today.month ? today.year : today.year - 1;
  const base::DateTime start = detail::utc_midnight(year, month, 1);
  // December ends at January of the following year. Both ends are UTC midnights, whatever the
  // offset of `now`.
  const base::DateTime end =
      month == 12 ? detail::utc_midnight(year + 1, 1, 1) : detail::utc_midnight(year, month + 1, 1);
  return TimeWindow{base::format_iso(start), base::format_iso(end)};
}

}  // namespace tamberlow::scoring
