/*
 * Checks the array route of the hybrid ranking against three references: the scoring library's
 * per-entry ranking, the head of a ranking with all scores worked out, and a whole ranking
 * filtered down to some entries. List sizes are chosen on either side of RANK_FAST_MIN, since that
 * decides the route for whole lists. Whether the corpus holds any timestamp epochs afterwards
 * serves as the sign of which route ran.
 */
#include "engine/hooks/recall_daemon/corpus/corpus_limits.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tamberlow::recall_daemon::testing {
namespace {

using RankFastTest = StoreTest;

// Entries with every kind of value the score reads, repeated to `n`.
std::vector<Entry> varied_entries(std::size_t n) {
  const char* types[] = {"semantic", "procedural", "entity", "episodic", "other"};
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Later assignments override earlier ones, so the periods combine: entry 13 first gets
    // salience 0.2 and then null, while entry 221, a multiple of both 13 and 17, ends with the
    // text "0.3".
    Json e = {{"id", "e" + std::to_string(i)}, {"type", types[i % 5]}};
    if (i % 7 != 0) e["salience"] = (i % 11) / 10.0;
    if (i % 13 == 0) e["salience"] = nullptr;
    if (i % 17 == 0) e["salience"] = "0.3";
    if (i % 19 == 0) e["pinned"] = true;
    // Multiples of three fall in January, April or July. July lies after the tests' reference time
    // of June 1, as for entry 6 with July 16, which exercises the clamping of a negative age to 0.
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
  // Even entries get 0.0 to 0.8 and odd ones have no similarity, so both a found and a missing id
  // are scored.
  for (std::size_t i = 0; i < entries.size(); i += 2) sem.set("e" + std::to_string(i), (i % 10) / 10.0);
  sem.set("e4", std::nan(""));  // a similarity that is not a number counts as none

  scoring::RankedEntries fast = engine.for_tests().corpus._rank_fast(entries, sem, now);
  scoring::SemanticById by_id = sem.to_semantic_by_id();
  // The library is given the 0.0 that the array route puts in place of NaN; with the NaN left in,
  // the two could not be compared.
  by_id["e4"] = 0.0;
  std::vector<const Json*> ptrs;
  for (const Entry& e : entries) ptrs.push_back(e.get());
  scoring::RankedEntries slow = scoring::rank_entries(std::span<const Json* const>(ptrs), by_id, now);

  ASSERT_EQ(fast.size(), slow.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].entry, slow[i].entry) << i;
    EXPECT_NEAR(fast[i].score, slow[i].score, 1e-12) << i;
  }
  // Shows that the array route ran; the test of short lists expects this to stay empty after the
  // per-entry route.
  EXPECT_FALSE(engine.for_tests().corpus._ts_epochs.snapshot().empty());

  // Only the first `keep` pairs, the same ones.
  scoring::RankedEntries top = engine.for_tests().corpus._rank_fast(std::span<const Entry>(entries), sem, now, 30);
  ASSERT_EQ(top.size(), 30u);
  for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].entry, fast[i].entry);

  // An empty list is below RANK_FAST_MIN and goes through the per-entry route.
  EXPECT_TRUE(engine.for_tests().corpus._rank_fast(std::span<const Entry>(), sem, now).empty());
}

// Asked for the best few, the array route works out only the scores that
// can reach them; the few are the head of the whole ranking to the bit, over
// random ages (future, missing, unreadable), saliences, pins, and
// similarities with many ties.
TEST_F(RankFastTest, TheBestFewAreTheHeadOfTheWholeRanking) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(3);
  const OptNow now = base::parse_iso("2025-06-01T00:00:00+00:00");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // From 300 to 699 entries, enough for the array route in each round.
    const std::size_t n = 300 + rng() % 400;
    std::vector<Entry> entries;
    SimilarityMap sem;
    for (std::size_t i = 0; i < n; ++i) {
      Json e = {{"id", "e" + std::to_string(i)}, {"type", rng() % 2 ? "semantic" : "episodic"}};
      e["salience"] = static_cast<double>(rng() % 4) / 4.0;
      if (rng() % 40 == 0) e["pinned"] = true;
      const unsigned stamp = rng() % 10;
      if (stamp < 7) {
        // Odd rounds spread the months from January to September. Even rounds use June 1 to 9,
        // nearly all later than the reference time, where the age is clamped to 0 and the recency
        // is 1, just as the bound assumes.
        e["created_at"] = "2025-0" + std::to_string(1 + (round % 2 ? rng() % 9 : 5)) + "-0" + std::to_string(1 + rng() % 9);
      } else if (stamp == 7) {
        e["created_at"] = "garbage";
      }
      entries.push_back(std::make_shared<const Json>(std::move(e)));
      // The values are eighths, from 0 or 0.125 in round 0 up to nine values from 0 to 1 in round
      // 7; about one entry in five gets none. So few distinct values make ties common.
      if (rng() % 5 != 0) sem.set("e" + std::to_string(i), static_cast<double>(rng() % (round + 2)) / 8.0);
    }
    // Keeping all n takes the branch that scores each entry exactly, without bounds.
    const scoring::RankedEntries whole =
        engine.for_tests().corpus._rank_fast(std::span<const Entry>(entries), sem, now, n);
    // Each of these is below n and takes the branch with bounds. With 0 the floor stays at
    // infinity and nothing reaches it; with n - 1 a single entry is dropped.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{30}, n - 1}) {
      const scoring::RankedEntries head =
          engine.for_tests().corpus._rank_fast(std::span<const Entry>(entries), sem, now, keep);
      ASSERT_EQ(head.size(), keep);
      for (std::size_t k = 0; k < keep; ++k) {
        ASSERT_EQ(head[k].entry, whole[k].entry) << keep << " " << k;
        // Exact equality, since both branches compute a score with the same function from the same
        // values.
        ASSERT_EQ(head[k].score, whole[k].score) << keep << " " << k;
      }
    }
  }
}

// Ranking some list positions only, or the unpinned entries only, is the
// whole ranking with the others left out, on both routes, whole or its
// best few, each with its position.
TEST_F(RankFastTest, RankingSomePositionsOrTheUnpinnedIsTheWholeRankingWithoutTheOthers) {
  const OptNow now = base::parse_iso("2025-06-01T00:00:00+00:00");
  // Lives outside the loop because the second size adds to the memories already stored for the
  // first.
  std::size_t stored = 0;
  // The first list has 120 entries, so its whole ranking takes the per-entry route and is compared
  // with subset rankings that use the arrays at any size. For the second size both sides use the
  // arrays.
  for (const std::size_t among_n : {std::size_t{40}, RANK_FAST_MIN + 60}) {
    for (; stored < 3 * among_n; ++stored) {
      Json extra = {{"salience", (stored % 7) / 7.0}, {"created_at", "2025-0" + std::to_string(1 + stored % 5) + "-01"}};
      if (stored % 3 == 0) extra["pinned"] = true;
      add("note " + std::to_string(stored), extra);
    }
    const LoadedEntries list = engine.for_tests().corpus._load_all(root(), "project");
    SimilarityMap sem;
    // 37 shares no factor with 100, so any 100 neighbouring positions get distinct similarities;
    // position 3 gets 111 % 100 / 100 = 0.11.
    for (std::size_t i = 0; i < list.size(); ++i) sem.set(list.facts[i]->id, (i * 37 % 100) / 100.0);
    std::vector<std::size_t> among;
    for (std::size_t i = 0; i < list.size(); i += 3) among.push_back(i);
    ASSERT_EQ(among.size(), among_n);
    const scoring::RankedEntries whole = engine.for_tests().corpus._rank_fast(list, sem, now);
    // The whole ranking with the other entries removed, order kept. Comparing pointers works
    // because a ranking points at the list's own entries.
    std::vector<const Json*> want;
    for (const scoring::RankedEntry& p : whole) {
      for (const std::size_t i : among) {
        if (list.entries[i].get() == p.entry) want.push_back(p.entry);
      }
    }
    // 12 goes through the bounds, while among_n keeps all that are ranked and scores each one.
    for (const std::size_t keep : {std::size_t{12}, among_n}) {
      SCOPED_TRACE(::testing::Message() << among_n << " ranked, " << keep << " kept");
      std::vector<std::size_t> positions;
      const scoring::RankedEntries some =
          engine.for_tests().corpus._rank_fast_among(list, among, sem, now, keep, &positions);
      ASSERT_EQ(some.size(), keep);
      ASSERT_EQ(positions.size(), keep);
      for (std::size_t k = 0; k < keep; ++k) {
        EXPECT_EQ(some[k].entry, want[k]) << k;
        // Positions refer to the list, not to `among`: its third element stands for list position
        // 6.
        EXPECT_EQ(list.entries[positions[k]].get(), some[k].entry) << k;
      }
    }
    std::vector<std::size_t> unpinned;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list.facts[i]->pinned) unpinned.push_back(i);
    }
    ASSERT_EQ(unpinned.size(), 2 * among_n);
    // list.size() - 1 exceeds the number of unpinned entries yet still passes over pinned ones in
    // place: of 120 entries with 80 unpinned, asking for 119 must give 80. list.size() itself
    // switches to ranking a list of the unpinned positions.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{12}, unpinned.size() - 1, list.size() - 1, list.size()}) {
      SCOPED_TRACE(::testing::Message() << "unpinned of " << list.size() << ", " << keep << " kept");
      std::vector<std::size_t> want_positions, positions;
      const scoring::RankedEntries want_ranked =
          engine.for_tests().corpus._rank_fast_among(list, unpinned, sem, now, keep, &want_positions);
      const scoring::RankedEntries ranked =
          engine.for_tests().corpus._rank_fast_unpinned(list, sem, now, keep, &positions);
      ASSERT_EQ(ranked.size(), std::min(keep, unpinned.size()));
      EXPECT_EQ(positions, want_positions);
      for (std::size_t k = 0; k < ranked.size(); ++k) {
        EXPECT_EQ(ranked[k].entry, want_ranked[k].entry) << k;
        EXPECT_EQ(ranked[k].score, want_ranked[k].score) << k;
      }
    }
  }
}

TEST_F(RankFastTest, ShortListsTakeThePerEntryRouteAndBadSalienceFailsBothRoutes) {
  std::vector<Entry> entries = varied_entries(255);
  engine.for_tests().corpus._rank_fast(entries, SimilarityMap(), base::parse_iso("2025-06-01T00:00:00+00:00"));
  EXPECT_TRUE(engine.for_tests().corpus._ts_epochs.snapshot().empty());

  // 10 entries take the per-entry route and 300 the arrays. The word "high" must fail on both,
  // unlike the numeric text "0.3" that varied_entries uses.
  for (std::size_t n : {10u, 300u}) {
    std::vector<Entry> bad = varied_entries(n);
    bad[5] = std::make_shared<const Json>(Json{{"id", "bad"}, {"salience", "high"}});
    EXPECT_THROW(engine.for_tests().corpus._rank_fast(bad, SimilarityMap()), std::invalid_argument) << n;
  }
}

TEST_F(RankFastTest, EqualScoresKeepTheirOrderOnTheArrayRoute) {
  std::vector<Entry> entries;
  // With all scores equal, only the comparison of indexes decides the order; std::sort alone does
  // not keep equal elements in place.
  for (int i = 0; i < 300; ++i) entries.push_back(std::make_shared<const Json>(Json{{"id", std::to_string(i)}}));
  scoring::RankedEntries ranked = engine.for_tests().corpus._rank_fast(entries, SimilarityMap());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    EXPECT_EQ(ranked[i].entry, entries[i].get());
    // Without similarity, timestamp or pin, just the salience and type prior terms remain: 0.075 +
    // 0.05 = 0.125, whatever the reference time.
    EXPECT_DOUBLE_EQ(ranked[i].score, 0.15 * 0.5 + 0.1 * 0.5);
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
