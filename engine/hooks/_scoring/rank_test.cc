/*
 * Pins the scoring rules to numbers, from the parts up to the whole: cosine, timestamp parsing and
 * recency first, then the blended score, then the order of a ranking. Most comparisons are exact,
 * so even a reordered floating-point sum can show up as a failure. The times are measured against
 * the shared kNow, which keeps the results independent of the real clock; the one case that leaves
 * the reference time out sets a fake clock first.
 */
#include <gtest/gtest.h>

#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/_scoring/test_support.h"
#include "engine/testing/testing.h"

namespace tamberlow::scoring {
namespace {

using base::Json;
using testsupport::at;

using testsupport::kNow;

TEST(Cosine, Cases) {
  using V = std::vector<double>;
  struct Case {
    V a, b;
    double want;
  };
  // In the last row the dot product is 12 + 12 = 24 and both lengths are 5, so the result is
  // exactly 24/25.
  const Case cases[] = {
      {{}, {}, 0.0},
      {{1, 2}, {1, 2, 3}, 0.0},
      {{0, 0, 0}, {1, 2, 3}, 0.0},
      {{1, 2, 3}, {0, 0, 0}, 0.0},
      {{3, 4}, {4, 3}, 24.0 / 25.0},
  };
  for (const auto& c : cases) EXPECT_EQ(_cosine(c.a, c.b), c.want);
  const V v{0.25, -1.5, 3.0, 7.0};
  const V neg{-0.25, 1.5, -3.0, -7.0};
  // Square roots round here, so a vector against itself need not give exactly 1.
  EXPECT_NEAR(_cosine(v, v), 1.0, 1e-15);
  EXPECT_NEAR(_cosine(v, neg), -1.0, 1e-15);
  // float vectors are widened to double before any arithmetic.
  const std::vector<float> f{0.1f, 0.2f, 0.3f};
  const std::vector<double> d(f.begin(), f.end());
  const std::vector<float> g{0.3f, 0.1f, 0.2f};
  const std::vector<double> gd(g.begin(), g.end());
  EXPECT_EQ(_cosine(f, g), _cosine(d, gd));
}

TEST(ParseTs, ReadsIsoFormsOnly) {
  struct Case {
    Json ts;
    bool ok;
    bool aware;
  };
  const Case cases[] = {
      {"2025-03-15T10:20:30+00:00", true, true},
      {"2025-03-15T10:20:30Z", true, true},
      {"2025-03-15 10:20", true, false},
      {"2025-03-15", true, false},
      {"2025-03-15T10:20:30.1234567", true, false},
      {"", false, false},
      {" 2025-03-15", false, false},
      {"2025-03-15 ", false, false},
      {"2025-03", false, false},
      {"yesterday", false, false},
      {nullptr, false, false},
      {1741947630, false, false},
  };
  for (const auto& c : cases) {
    auto t = _parse_ts(c.ts);
    EXPECT_EQ(t.has_value(), c.ok) << c.ts.dump();
    if (t) {
      EXPECT_EQ(t->aware, c.aware) << c.ts.dump();
    }
  }
  // The seventh fraction digit is cut off, not rounded: .1234567 becomes 123456 microseconds,
  // where rounding would give 123457.
  EXPECT_EQ(_parse_ts(Json("2025-03-15T10:20:30.1234567"))->micros % 1000000, 123456);
}

TEST(Recency, HalfLivesAndUnreadableTimes) {
  struct Case {
    Json ts;
    double want;
  };
  const Case cases[] = {
      {"2025-03-15T10:20:30+00:00", 1.0},
      {"2025-02-13T10:20:30+00:00", 0.5},   // 30 days
      {"2025-01-14T10:20:30+00:00", 0.25},  // 60 days
      {"2025-03-16T10:20:30+00:00", 1.0},   // in the future
      {"", 0.0},
      {nullptr, 0.0},
      {42, 0.0},
      {"last tuesday", 0.0},
  };
  // Whole half-lives give powers of one half, which doubles hold exactly, so no tolerance is
  // needed.
  for (const auto& c : cases) EXPECT_EQ(recency_score(c.ts, kNow), c.want) << c.ts.dump();
}

TEST(Recency, NaiveTimesAreUtc) {
  const auto now = at("2025-03-20T00:00:00+00:00");
  const double utc = recency_score("2025-03-15T10:00:00+00:00", now);
  EXPECT_EQ(recency_score("2025-03-15T10:00:00", now), utc);
  EXPECT_EQ(recency_score("2025-03-15T12:00:00+02:00", now), utc);
  // Guards the two checks above: had `now` been before the timestamps, the clamp would make all of
  // them 1 and the equalities would prove nothing.
  EXPECT_LT(utc, 1.0);
}

TEST(Recency, TinyHalfLifeAndReferenceTime) {
  // Half-life 0 is raised to a tiny positive floor. Age 0 then still gives 1, while a single day
  // decays all the way to 0.
  EXPECT_EQ(recency_score("2025-03-15T10:20:30+00:00", kNow, 0.0), 1.0);
  EXPECT_EQ(recency_score("2025-03-14T10:20:30+00:00", kNow, 0.0), 0.0);
  // A naive reference time cannot be compared with a zoned timestamp...
  EXPECT_THROW(recency_score("2025-03-14", at("2025-03-15T00:00:00")), std::invalid_argument);
  // ...but an unreadable timestamp is decided before the time is needed.
  EXPECT_EQ(recency_score("", at("2025-03-15T00:00:00")), 0.0);
  // Without a reference time the clock is read.
  testing::FakeClock clock(kNow.unix_seconds() + 30 * 86400.0);
  // The clock stands 30 days after kNow and the timestamp is the instant of kNow, so exactly one
  // half-life has passed.
  EXPECT_EQ(recency_score("2025-03-15T10:20:30+00:00"), 0.5);
}

TEST(HybridScore, WorkedExampleIsBitExact) {
  Json e{{"type", "semantic"}, {"valid_from", "2025-02-13T10:20:30+00:00"}};
  // By term: semantic 0.62 * 0.8 = 0.496, recency 0.13 * 0.5 = 0.065 at 30 days, absent salience
  // 0.15 * 0.5 = 0.075 and type prior 0.1 * 1 = 0.1. The sum is 0.736 but for the rounding of the
  // last digit.
  EXPECT_EQ(hybrid_score(e, 0.8, kNow), 0.7359999999999999);
  e["pinned"] = true;
  // Doubles near 1000 lie about 1e-13 apart, so the rounding error seen in the unpinned score
  // disappears.
  EXPECT_EQ(hybrid_score(e, 0.8, kNow), 1000.736);
}

TEST(HybridScore, FieldRules) {
  struct Case {
    const char* what;
    Json entry;
    double semantic;
    double want;
  };
  // The 0.05 that recurs is the neutral type prior, 0.1 * 0.5. Absent salience adds 0.15 * 0.5 =
  // 0.075 to it, which makes 0.125. Rows with salience 0 leave only the field under test to move
  // the score.
  const Case cases[] = {
      {"null salience scores zero", Json{{"salience", nullptr}, {"type", "insight"}}, 0.0, 0.05},
      {"absent salience scores one half", Json{{"type", "insight"}}, 0.0, 0.125},
      {"false salience scores zero", Json{{"salience", false}}, 0.0, 0.05},
      {"salience text is read", Json{{"salience", "1"}}, 0.0, 0.15 * 1.0 + 0.1 * 0.5},
      {"unknown type is 0.5", Json{{"type", nullptr}, {"salience", 0}}, 0.0, 0.05},
      {"bad valid_from gives no recency",
       Json{{"valid_from", "soon"}, {"created_at", "2025-03-15T10:20:30+00:00"}, {"salience", 0}}, 0.0, 0.05},
      {"empty valid_from falls back",
       Json{{"valid_from", ""}, {"created_at", "2025-03-15T10:20:30+00:00"}, {"salience", 0}}, 0.0,
       0.13 * 1.0 + 0.1 * 0.5},
      {"null valid_from falls back",
       Json{{"valid_from", nullptr}, {"created_at", "2025-03-15T10:20:30+00:00"}, {"salience", 0}}, 0.0,
       0.13 * 1.0 + 0.1 * 0.5},
      {"pinned text counts as pinned", Json{{"pinned", "no"}, {"salience", 0}}, 0.0, 0.05 + 1000.0},
      {"semantic is not clamped", Json{{"salience", 0}, {"type", "episodic"}}, 2.0, 0.62 * 2.0 + 0.05},
  };
  for (const auto& c : cases) EXPECT_EQ(hybrid_score(c.entry, c.semantic, kNow), c.want) << c.what;

  // The pinned entry has no semantic match and still gets 1000.125, against 0.62 + 0.15 + 0.05 =
  // 0.82 for the other.
  EXPECT_GT(hybrid_score(Json{{"pinned", 1}}, 0.0, kNow), hybrid_score(Json{{"salience", 1.0}}, 1.0, kNow));
  EXPECT_THROW(hybrid_score(Json{{"salience", "lots"}}, 0.0, kNow), std::invalid_argument);
  EXPECT_THROW(hybrid_score(Json::array(), 0.0, kNow), std::invalid_argument);
  const Weights only_semantic{1.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(hybrid_score(Json::object(), 0.3, kNow, only_semantic), 0.3);
}

TEST(RankEntries, OrdersBestFirstStably) {
  const std::vector<Json> entries{
      Json{{"id", "a"}, {"salience", 0.5}},
      Json{{"id", "b"}, {"salience", 0.5}},
      Json{{"salience", 0.5}},
      Json{{"id", "d"}, {"salience", 0.5}, {"pinned", true}},
      Json{{"id", "e"}, {"salience", 0.5}},
  };
  const std::vector<Json> before = entries;
  const SemanticById sem{{"b", 0.5}, {"e", 0.5}, {"zzz", 1.0}};
  const RankedEntries ranked = rank_entries(entries, sem, kNow);
  ASSERT_EQ(ranked.size(), 5u);
  // d leads through its pin with 1000.125. b and e tie at 0.31 + 0.125 = 0.435, a and the entry
  // without id tie at 0.125, and each pair stays in input order. The id zzz belongs to no entry
  // and has no effect.
  const std::vector<const Json*> want{&entries[3], &entries[1], &entries[4], &entries[0], &entries[2]};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Compares addresses, not values: the ranking has to point into the caller's vector, not at
    // copies.
    EXPECT_EQ(ranked[i].entry, want[i]) << i;
    EXPECT_EQ(ranked[i].score, hybrid_score(*want[i], i == 1 || i == 2 ? 0.5 : 0.0, kNow)) << i;
  }
  EXPECT_EQ(entries, before);

  std::vector<const Json*> ptrs{&entries[4], &entries[0]};
  const RankedEntries by_ptr = rank_entries(ptrs, sem, kNow);
  EXPECT_EQ(by_ptr[0].entry, &entries[4]);
  EXPECT_TRUE(rank_entries(std::vector<Json>{}, sem, kNow).empty());
}

// The first entry is valid, yet its score is lost as well: the exception from the second one
// leaves the caller with no ranking.
TEST(RankEntries, StopsAtTheFirstFailure) {
  const std::vector<Json> entries{Json{{"id", "a"}}, Json{{"id", "b"}, {"salience", "x"}}};
  EXPECT_THROW(rank_entries(entries, {}, kNow), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::scoring
