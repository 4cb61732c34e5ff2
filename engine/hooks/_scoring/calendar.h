// Calendar arithmetic on base::DateTime (proleptic Gregorian, years 1..9999
// as timestamps allow).
#pragma once

#include <cstdint>

#include "engine/base/time.h"

namespace tamberlow::scoring::detail {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

struct CivilDate {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a calendar date, and back.
std::int64_t days_from_civil(int year, int month, int day);
CivilDate civil_from_days(std::int64_t days);

// The calendar date of a time as written: in its own offset when aware.
CivilDate local_date(const base::DateTime& t);

// An aware UTC time at midnight of a date; throws std::out_of_range outside
// years 1..9999.
base::DateTime utc_midnight(int year, int month, int day);

// Throws std::out_of_range when the time as written lies outside years
// 1..9999, which no timestamp text can hold.
void check_timestamp_range(const base::DateTime& t);

// Floor division for microsecond counts before the epoch.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace tamberlow::scoring::detail
