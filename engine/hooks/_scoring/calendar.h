// Calendar arithmetic on base::DateTime (proleptic Gregorian, years 1..9999
// as timestamps allow).
#pragma once

#include <cstdint>

#include "engine/base/time.h"

namespace tamberlow::scoring::detail {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// The calendar itself lives with the time base.
using base::CivilDate;
using base::civil_from_days;
using base::days_from_civil;
using base::floor_div;
using base::local_date;

// An aware UTC time at midnight of a date; throws std::out_of_range outside
// years 1..9999.
base::DateTime utc_midnight(int year, int month, int day);

// Throws std::out_of_range when the time as written lies outside years
// 1..9999, which no timestamp text can hold.
void check_timestamp_range(const base::DateTime& t);

}  // namespace tamberlow::scoring::detail
