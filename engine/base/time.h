// Wall clock, monotonic clock and ISO-8601 text in the original's rules.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::base {

// A file time (a struct stat's st_mtim) in nanoseconds since the epoch, as
// the memos of files key on it.
inline std::int64_t nanoseconds_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Seconds since the epoch (UTC), with microseconds. Tests can replace both
// clocks; pass nullptr to restore the real ones.
double now_unix();
double monotonic();
void set_clock_for_test(std::function<double()> wall);
void set_monotonic_for_test(std::function<double()> mono);
// Sleeps the calling thread for `seconds` (fractions allowed) of real time,
// whichever clocks a test has set.
void sleep_seconds(double seconds);

// A parsed time: microseconds since the epoch of the local wall time as
// written (naive) or of the UTC instant (aware), plus the written offset.
struct DateTime {
  std::int64_t micros = 0;     // aware: UTC instant; naive: as written
  bool aware = false;
  int offset_seconds = 0;      // the offset written in the text (aware only)

  double unix_seconds() const { return static_cast<double>(micros) / 1e6; }
};

// fromisoformat rules: "YYYY-MM-DD", then "T" or " " and "HH", "HH:MM",
// "HH:MM:SS" with a fraction of 1..6 digits (more are cut), then "Z" or
// +HH:MM / -HH:MM (also +HHMM). nullopt when it does not parse.
std::optional<DateTime> parse_iso(std::string_view text);

// isoformat: "2025-03-15T10:20:30+00:00"; ".123456" only when the fraction is
// non-zero; no offset on a naive time. An aware time is shown in its offset.
std::string format_iso(const DateTime& t);
// The UTC instant of unix seconds, aware, in isoformat.
std::string iso_from_unix(double seconds, bool keep_micros = true);
// Now in UTC to the second: "2025-03-15T10:20:30+00:00" (25 characters).
std::string now_iso();

// Round half to even at `ndigits` decimals (2.5 -> 2, 17.5 -> 18, 0.125 at 2 -> 0.12),
// exact in the same way as the original (correctly rounded decimal).
double round_half_even(double x, int ndigits = 0);

constexpr double kSecondsPerDay = 86400.0;

// ---- Calendar arithmetic (proleptic Gregorian) ----------------------------------

struct CivilDate {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a calendar date, and back.
std::int64_t days_from_civil(int year, int month, int day);
CivilDate civil_from_days(std::int64_t days);

// The calendar date of a time as written: in its own offset when aware.
CivilDate local_date(const DateTime& t);

// Floor division, for microsecond and day counts before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

}  // namespace tamberlow::base
