/*
 * Checks the windows that phrases in a query give, the clock texts, and the ages and shifts of
 * timestamps. Most cases pass a fixed `now`, so their results don't depend on when they run; those
 * that read the clock set up a FakeClock first. Windows are compared either by their length in
 * days or as exact ISO texts, which also pins the offset and the microseconds.
 */
#include <gtest/gtest.h>

#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/_scoring/test_support.h"
#include "engine/testing/testing.h"

namespace tamberlow::scoring {
namespace {

using base::Json;
using testsupport::at;

// Carries a fraction of a second, so that a window which lost its microseconds would show.
const base::DateTime kNowMicros = at("2025-03-15T10:20:30.123456+00:00");

// Length in days of a rolling window (both ends carry the same offset).
std::optional<double> window_days(const std::string& query) {
  // Besides measuring the length, this checks that the window ends exactly at `now`. Reading both
  // texts back gives the length, 86400e6 microseconds to the day.
  auto w = _parse_time_window(query, kNowMicros);
  if (!w) return std::nullopt;
  EXPECT_EQ(w->second, "2025-03-15T10:20:30.123456+00:00") << query;
  return static_cast<double>(at(w->second).micros - at(w->first).micros) / 86400e6;
}

TEST(TimeWindow, DayRules) {
  // The counted phrases show the added quarter: "last 6 weeks" is 42 * 1.25 = 52.5, rounded to the
  // even 52, while "last 2 months" is 77.5 and becomes 78. "last weekend" fails on the word
  // boundary, "past  week" on its second blank, and "last 1000 days" on its fourth digit.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"what changed today since yesterday", 1},
      {"yesterday in march", 2},
      {"this week", 7},
      {"Last Week", 14},
      {"anything from past week?", 14},
      {"past month", 45},
      {"last month and today", 1},
      {"recently", 14},
      {"what broke lately", 14},
      {"last weeks", std::nullopt},
      {"last weekend", std::nullopt},
      {"past  week", std::nullopt},
      {"last 1 week", 9},
      {"last 2 weeks", 18},
      {"last 6 weeks", 52},
      {"last 2 days", 2},
      {"last 3 days", 4},
      {"last 10 days", 12},
      {"last 1 month", 39},
      {"last 2 months", 78},
      {"last 6 months", 232},
      {"past 999 months", 38711},
      {"last 0 days", 1},
      {"last 3 day", 4},
      {"last   3 \t days", 4},
      {"last 1000 days", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(window_days(query), want) << query;
}

TEST(TimeWindow, RollingWindowKeepsMicrosAndOffset) {
  auto w = _parse_time_window("anything from last week", kNowMicros);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, TimeWindow("2025-03-01T10:20:30.123456+00:00", "2025-03-15T10:20:30.123456+00:00"));
  auto east = _parse_time_window("today", at("2025-03-15T01:00:00+02:00"));
  // The day is taken off the instant and the +02:00 stays, so the start isn't turned into UTC.
  EXPECT_EQ(*east, TimeWindow("2025-03-14T01:00:00+02:00", "2025-03-15T01:00:00+02:00"));
}

TEST(TimeWindow, MonthRule) {
  struct Case {
    std::string query;
    std::string now;
    std::optional<TimeWindow> want;
  };
  // The current month counts as reached, so March asked for in March is this year's, while in
  // February it is last year's. The match is on words and not on meaning: "logged in may help"
  // names May. "last 1000 days in may" gets as far as the month rule because the count has too
  // many digits.
  const Case cases[] = {
      {"what did we do in March", "2025-03-15T10:20:30+00:00",
       TimeWindow("2025-03-01T00:00:00+00:00", "2025-04-01T00:00:00+00:00")},
      {"what did we do in March", "2025-02-10T00:00:00+00:00",
       TimeWindow("2024-03-01T00:00:00+00:00", "2024-04-01T00:00:00+00:00")},
      {"in december", "2025-06-01T00:00:00+00:00",
       TimeWindow("2024-12-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00")},
      {"in december", "2025-12-31T00:00:00+00:00",
       TimeWindow("2025-12-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00")},
      {"logged in may help", "2025-06-01T00:00:00+00:00",
       TimeWindow("2025-05-01T00:00:00+00:00", "2025-06-01T00:00:00+00:00")},
      {"in\tjune", "2025-06-01T00:00:00+00:00", TimeWindow("2025-06-01T00:00:00+00:00", "2025-07-01T00:00:00+00:00")},
      // The month of `now` is taken in its own offset: still February there.
      {"in march", "2025-02-28T20:00:00-05:00", TimeWindow("2024-03-01T00:00:00+00:00", "2024-04-01T00:00:00+00:00")},
      {"inmay", "2025-06-01T00:00:00+00:00", std::nullopt},
      {"in mayday", "2025-06-01T00:00:00+00:00", std::nullopt},
      {"last 1000 days in may", "2025-06-01T00:00:00+00:00",
       TimeWindow("2025-05-01T00:00:00+00:00", "2025-06-01T00:00:00+00:00")},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_time_window(c.query, at(c.now)), c.want) << c.query << " @ " << c.now;
}

TEST(TimeWindow, AbsentNowReadsTheClock) {
  // Must be in place before the call, which reads the clock as no `now` is passed.
  testing::FakeClock clock(at("2025-03-15T10:20:30+00:00").unix_seconds());
  EXPECT_EQ(_parse_time_window("today"), TimeWindow("2025-03-14T10:20:30+00:00", "2025-03-15T10:20:30+00:00"));
}

TEST(Clock, NowTextsAndValues) {
  // Just short of the next second: _now_iso has to drop the fraction, as rounding would give
  // 10:20:31, while _now_dt keeps it. A double of this size steps by about a quarter of a
  // microsecond, fine enough for the last digit to survive.
  testing::FakeClock clock(at("2025-03-15T10:20:30+00:00").unix_seconds() + 0.999999);
  const std::string iso = _now_iso();
  EXPECT_EQ(iso, "2025-03-15T10:20:30+00:00");
  EXPECT_EQ(iso.size(), 25u);
  const base::DateTime now = _now_dt();
  EXPECT_TRUE(now.aware);
  EXPECT_EQ(now.offset_seconds, 0);
  EXPECT_EQ(base::format_iso(now), "2025-03-15T10:20:30.999999+00:00");
}

TEST(AgeDays, Cases) {
  struct Case {
    Json ts;
    double want;
  };
  // The second case spans 36 hours and has its "Z" read as an offset of zero. A future time, a
  // text that is no date and a falsy value each give 0.0.
  const Case cases[] = {
      {"2025-03-14T10:20:30+00:00", 1.0},
      {"2025-03-13T22:20:30Z", 1.5},
      {"2025-03-14T10:20:30", 0.0},  // naive against an aware now
      {"2025-03-16T10:20:30+00:00", 0.0},
      {"not a date", 0.0},
      {"", 0.0},
      {nullptr, 0.0},
      {0, 0.0},
  };
  const auto now = at("2025-03-15T10:20:30+00:00");
  for (const auto& c : cases) EXPECT_EQ(_age_days(c.ts, now), c.want) << c.ts.dump();
  // A bare date is read as midnight without an offset, which a naive `now` can be compared with:
  // 36 hours, 1.5 days.
  EXPECT_EQ(_age_days("2025-03-14", at("2025-03-15T12:00:00")), 1.5);
  EXPECT_EQ(_age_days("2025-03-14T00:00:00+00:00", at("2025-03-15T12:00:00")), 0.0);
}

TEST(IsoDaysAgo, KeepsOffsetAndMicros) {
  EXPECT_EQ(_iso_days_ago(at("2025-03-15T10:20:30+00:00"), 30), "2025-02-13T10:20:30+00:00");
  EXPECT_EQ(_iso_days_ago(at("2025-03-15T10:20:30+02:00"), 1.5), "2025-03-13T22:20:30+02:00");
  EXPECT_EQ(_iso_days_ago(at("2025-03-15T10:20:30"), 0.25), "2025-03-15T04:20:30");
  // 1e-11 days are 0.864 microseconds, which round to one: .123456 becomes .123455.
  EXPECT_EQ(_iso_days_ago(kNowMicros, 1e-11), "2025-03-15T10:20:30.123455+00:00");
  // Five days before 2 January of year 1 falls ahead of the first year.
  EXPECT_THROW(_iso_days_ago(at("0001-01-02T00:00:00+00:00"), 5), std::out_of_range);
}

}  // namespace
}  // namespace tamberlow::scoring
