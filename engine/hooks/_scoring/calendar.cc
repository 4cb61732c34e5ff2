/*
 * Puts every time through one range check that judges the wall-clock reading, not the UTC instant.
 */
#include "engine/hooks/_scoring/calendar.h"

#include <stdexcept>

namespace tamberlow::scoring::detail {

namespace {

// Aware times hold UTC micros: 23:30 UTC with offset 3600 reads 00:30 the next day.
std::int64_t local_micros(const base::DateTime& t) {
  return t.aware ? t.micros + static_cast<std::int64_t>(t.offset_seconds) * kMicrosPerSecond : t.micros;
}

}  // namespace

void check_timestamp_range(const base::DateTime& t) {
  static const std::int64_t lo = days_from_civil(1, 1, 1) * kMicrosPerDay;
  // Exclusive bound, so the last microsecond of year 9999 still passes.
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
