#include "engine/hooks/recall_daemon/corpus/test_store.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tamberlow::recall_daemon::testing {
namespace {

using RankFastTest = StoreTest;

// Entries with every kind of value the score reads, repeated to `n`.
std::vector<Entry> varied_entries(std::size_t n) {
  const char* types[] = {"semantic", "procedural", "entity", "episodic", "other"};
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) {
    Json e = {{"id", "e" + std::to_string(i)}, {"type", types[i % 5]}};
    if (i % 7 != 0) e["salience"] = (i % 11) / 10.0;
    if (i % 13 == 0) e["salience"] = nullptr;
    if (i % 17 == 0) e["salience"] = "0.3";
    if (i % 19 == 0) e["pinned"] = true;
    if (i % 3 == 0) e["valid_from"] = "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T08:00:00+00:00";
    if (i % 3 == 1) e["created_at"] = "2025-02-0" + std::to_string(1 + i % 9);
    if (i % 23 == 0) e["valid_from"] = "garbage";
    out.push_back(std::make_shared<const Json>(std::move(e)));
  }
  return out;
}

TEST_F(RankFastTest, ArrayRouteGivesThePerEntryOrderAndScores) {
  const OptNow now = base::parse_iso("2025-06-01T00:00:00+00:00");
  std::vector<Entry> entries = varied_entries(300);
  SimilarityMap sem;
  for (std::size_t i = 0; i < entries.size(); i += 2) sem.set("e" + std::to_string(i), (i % 10) / 10.0);
  sem.set("e4", std::nan(""));  // a similarity that is not a number counts as none

  scoring::RankedEntries fast = engine._rank_fast(entries, sem, now);
  scoring::SemanticById by_id = sem.to_semantic_by_id();
  by_id["e4"] = 0.0;
  std::vector<const Json*> ptrs;
  for (const Entry& e : entries) ptrs.push_back(e.get());
  scoring::RankedEntries slow = scoring::rank_entries(std::span<const Json* const>(ptrs), by_id, now);

  ASSERT_EQ(fast.size(), slow.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].entry, slow[i].entry) << i;
    EXPECT_NEAR(fast[i].score, slow[i].score, 1e-12) << i;
  }
  EXPECT_FALSE(engine.corpus._ts_epochs.snapshot().empty());

  // Only the first `keep` pairs, the same ones.
  scoring::RankedEntries top = engine.corpus._rank_fast(std::span<const Entry>(entries), sem, now, 30);
  ASSERT_EQ(top.size(), 30u);
  for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].entry, fast[i].entry);

  EXPECT_TRUE(engine._rank_fast({}, sem, now).empty());
}

TEST_F(RankFastTest, ShortListsTakeThePerEntryRouteAndBadSalienceFailsBothRoutes) {
  std::vector<Entry> entries = varied_entries(255);
  engine._rank_fast(entries, SimilarityMap(), base::parse_iso("2025-06-01T00:00:00+00:00"));
  EXPECT_TRUE(engine.corpus._ts_epochs.snapshot().empty());

  for (std::size_t n : {10u, 300u}) {
    std::vector<Entry> bad = varied_entries(n);
    bad[5] = std::make_shared<const Json>(Json{{"id", "bad"}, {"salience", "high"}});
    EXPECT_THROW(engine._rank_fast(bad, SimilarityMap()), std::invalid_argument) << n;
  }
}

TEST_F(RankFastTest, EqualScoresKeepTheirOrderOnTheArrayRoute) {
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back(std::make_shared<const Json>(Json{{"id", std::to_string(i)}}));
  scoring::RankedEntries ranked = engine._rank_fast(entries, SimilarityMap());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    EXPECT_EQ(ranked[i].entry, entries[i].get());
    EXPECT_DOUBLE_EQ(ranked[i].score, 0.15 * 0.5 + 0.1 * 0.5);
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
