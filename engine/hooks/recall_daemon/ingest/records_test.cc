/*
 * Checks the pure record functions against literal candidates and exact expected values, from
 * salience and provenance through step spans and episodic recurrence to the fresh statistics map.
 * No engine, store or model is set up, so each test stands alone. The recurrence test passes a
 * fixed `now`, which keeps its results the same on whatever day it runs.
 */
#include "engine/hooks/recall_daemon/ingest/records.h"

#include "engine/base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace tamberlow::recall_daemon {
namespace {

// Dereferences the parse result unchecked, so `iso` must be a literal that parses.
base::DateTime at(const char* iso) { return *base::parse_iso(iso); }

TEST(Records, SalienceTakesTheDefaultForAnythingUnreadableAndIsClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json salience;  // null: key absent
    const char* text;
    double want;
  };
  // An infinity takes the default 0.6 and not the limit 1.0, because the finite test precedes the
  // clamp. In the scaffold rows 0.9 is capped to 0.12, while 0.01 passes under the cap and is
  // lifted to the floor 0.05; the root cause in the last row keeps its text from counting as a
  // scaffold note.
  const Case cases[] = {
      {nullptr, "plain fact", 0.6},     {5, "plain fact", 1.0},     {0, "plain fact", 0.05},
      {"abc", "plain fact", 0.6},       {"0.8", "plain fact", 0.8}, {true, "plain fact", 1.0},
      {nan, "plain fact", 0.6},         {inf, "plain fact", 0.6},   {-inf, "plain fact", 0.6},
      {0.9, "wrote a debug script in /tmp/x.py", 0.12},
      {0.01, "wrote a debug script in /tmp/x.py", 0.05},
      {0.9, "debug script showed the root cause: a stale lock", 0.9},
  };
  for (const Case& c : cases) {
    Json cand = Json::object();
    if (!c.salience.is_null()) cand["salience"] = c.salience;
    EXPECT_EQ(ingest_salience(cand, c.text), c.want) << c.salience.dump() << " " << c.text;
  }
  // Null in the table means an absent key, so a key that holds null needs its own check.
  EXPECT_EQ(ingest_salience(Json{{"salience", nullptr}}, "x"), 0.6);
}

TEST(Records, ProvenanceTagsAndClippedFields) {
  EXPECT_EQ(ingest_provenance(Json::object()), (Json{{"source", "auto-local"}}));
  EXPECT_EQ(ingest_provenance(Json{{"provenance", Json::object()}, {"speaker", " User "}}),
            (Json{{"source", "auto-local"}, {"speaker", "user"}}));
  // A non-empty map is kept without gaining a `source`, and "bot" is no accepted speaker.
  EXPECT_EQ(ingest_provenance(Json{{"provenance", {{"channel", "w"}}}, {"speaker", "bot"}}), (Json{{"channel", "w"}}));

  EXPECT_EQ(ingest_tags(Json{{"tags", {"Auth", 3}}}, "auth"), (Json{"Auth"}));
  EXPECT_EQ(ingest_tags(Json{{"tags", {"db"}}}, "auth"), (Json{"db", "auth"}));
  EXPECT_EQ(ingest_tags(Json::object(), ""), Json::array());

  // Trimming precedes the cut: cutting to 240 first would leave 238 letters after the two leading
  // spaces.
  EXPECT_EQ(clipped_field(Json{{"detail", "  " + std::string(300, 'd') + " "}}, "detail", 240), std::string(240, 'd'));
  EXPECT_EQ(clipped_field(Json{{"command", "   "}}, "command", 200), "");
  EXPECT_EQ(clipped_field(Json{{"detail", "ééé"}}, "detail", 2), "éé");
}

TEST(Records, StepSpans) {
  auto span_of = [](Json steps) { return _span(Json{{"provenance", {{"steps", steps}}}}); };
  EXPECT_EQ(span_of("4-9"), (StepSpan{4, 9}));
  EXPECT_EQ(span_of(7), (StepSpan{7, 7}));
  // Only the first two runs count, here 10 and 4, put in ascending order; the 2 is ignored.
  EXPECT_EQ(span_of(Json{10, 4, 2}), (StepSpan{4, 10}));
  EXPECT_EQ(span_of("steps 12 to 3 and 40"), (StepSpan{3, 12}));
  EXPECT_EQ(span_of("step ٣"), (StepSpan{3, 3}));  // digits of any script
  for (const Json& none : {Json(""), Json(0), Json(false), Json(nullptr), Json("none")}) {
    EXPECT_FALSE(span_of(none)) << none.dump();
  }
  EXPECT_FALSE(_span(Json{{"provenance", "4-9"}}));
  EXPECT_FALSE(_span(Json::object()));

  EXPECT_TRUE(spans_disjoint({4, 9}, {10, 12}));
  EXPECT_FALSE(spans_disjoint({4, 10}, {10, 12}));
  EXPECT_FALSE(spans_disjoint({10, 12}, {4, 10}));
}

TEST(Records, EpisodicRecurrenceCountsWholeDaysFromTheIngestionDay) {
  const base::DateTime now = at("2026-01-05T23:30:00+05:00");  // its own day: 5 January
  const Json ep{{"type", "episodic"}};
  auto entry = [](const char* valid_from, const char* created_at = "") {
    return Json{{"type", "episodic"}, {"valid_from", valid_from}, {"created_at", created_at}};
  };
  EXPECT_TRUE(_episodic_recurrence(ep, entry("2026-01-02T10:00:00+00:00"), now));   // 3 days
  // 2 days and 8.5 hours have passed here, yet 5 minus 3 January is 2, which is not more than the
  // limit.
  EXPECT_FALSE(_episodic_recurrence(ep, entry("2026-01-03T10:00:00+00:00"), now));  // 2 days
  EXPECT_TRUE(_episodic_recurrence(ep, entry("2026-01-09"), now));                   // 4 days ahead
  EXPECT_TRUE(_episodic_recurrence(ep, entry("", "2025-12-01T00:00:00"), now));     // created_at
  EXPECT_FALSE(_episodic_recurrence(ep, entry("2026-02-30"), now));                  // no such day
  EXPECT_FALSE(_episodic_recurrence(ep, entry("yesterday"), now));
  EXPECT_FALSE(_episodic_recurrence(ep, entry(""), now));
  EXPECT_FALSE(_episodic_recurrence(Json{{"type", "semantic"}}, entry("2020-01-01"), now));
  // The entry has no type, so its old date does not matter.
  EXPECT_FALSE(_episodic_recurrence(ep, Json{{"valid_from", "2020-01-01"}}, now));
}

TEST(Records, StatsKeepTheirKeyOrder) {
  EXPECT_EQ(base::Json(new_ingest_stats()).dump(), R"({"added":0,"superseded":0,"skipped":0,"edges":0})");
}

}  // namespace
}  // namespace tamberlow::recall_daemon
