#include "engine/hooks/_scoring/calendar.h"

#include <stdexcept>

namespace tamberlow::scoring::detail {

// Days/civil conversions after H. Hinnant's public-domain algorithms.
std::int64_t days_from_civil(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

namespace {

std::int64_t local_micros(const base::DateTime& t) {
  return t.aware ? t.micros + static_cast<std::int64_t>(t.offset_seconds) * kMicrosPerSecond : t.micros;
}

}  // namespace

CivilDate local_date(const base::DateTime& t) { return civil_from_days(floor_div(local_micros(t), kMicrosPerDay)); }

void check_timestamp_range(const base::DateTime& t) {
  static const std::int64_t lo = days_from_civil(1, 1, 1) * kMicrosPerDay;
  static const std::int64_t hi = days_from_civil(10000, 1, 1) * kMicrosPerDay;
  const std::int64_t local = local_micros(t);
  if (local < lo || local >= hi) throw std::out_of_range("date value out of range");
}

base::DateTime utc_midnight(int year, int month, int day) {
  base::DateTime t;
  t.micros = days_from_civil(year, month, day) * kMicrosPerDay;
  t.aware = true;
  t.offset_seconds = 0;
  check_timestamp_range(t);
  return t;
}

}  // namespace tamberlow::scoring::detail
