/*
 * Tests how a query becomes candidates: which entries are kept, which are ranked, which get a
 * boost and when the reranker is asked. Each test writes entries to a store, puts a hashing
 * embedder or a lambda into the engine's model slots, then calls `_candidates_for_query` and
 * checks the result. The model slots belong to the engine, so a binding stays in force for later
 * queries in the same test until it is replaced. Many checks compare whole id lists, so they pin
 * the order as well as the membership.
 */
#include "engine/base/files.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace tamberlow::recall_daemon::testing {
namespace {

class CandidatesTest : public StoreTest {
 protected:
  // Entries that score alike: the same text and time.
  std::vector<std::string> add_alike(int n, const std::string& text, const Json& extra = Json::object()) {
    // Ids come back in insertion order, which is the order the tests expect among tied scores.
    // `valid_from` is set after `extra` is copied, so a value for it in `extra` is overwritten.
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      Json fields = extra;
      fields["valid_from"] = "2025-01-01T00:00:00+00:00";
      ids.push_back(add(text, fields));
    }
    return ids;
  }
};

std::vector<std::string> ids_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(base::get_str(*e, "id"));
  return out;
}

std::vector<std::string> ids_of(const scoring::RankedEntries& ranked) {
  std::vector<std::string> out;
  for (const auto& p : ranked) out.push_back(base::get_str(*p.entry, "id"));
  return out;
}

TEST_F(CandidatesTest, NothingStoredConsultsNoModel) {
  auto calls = bind_hashing(engine, true);
  QueryCandidates c = engine.for_tests().retrieval._candidates_for_query("w", root(), "anything at all");
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.entries.core, "");
  EXPECT_FALSE(c.ranked);
  EXPECT_TRUE(c.boost_ids.empty());
  // Models are bound here, so an empty call log shows that the embedder was skipped, not that it
  // was absent.
  EXPECT_TRUE(calls->embed_sizes().empty());
}

TEST_F(CandidatesTest, NoRankingWithoutEmbedderQueryOrQueryVector) {
  const std::string a = add("the parser lives in src/parse.py", {{"files", {"src/parse.py"}}});
  QueryCandidates none = engine.for_tests().retrieval._candidates_for_query("w", root(), "fix parse.py");
  EXPECT_FALSE(none.ranked);
  EXPECT_EQ(none.boost_ids, std::unordered_set<std::string>{a});  // file ids even without an embedder

  auto calls = bind_hashing(engine);
  EXPECT_FALSE(engine.for_tests().retrieval._candidates_for_query("w", root(), "").ranked);
  EXPECT_TRUE(calls->embed_sizes().empty());

  // This embedder does answer, but with an empty list: the optional is set and holds no query
  // vector. Ranking must be given up while the stored entry is still returned.
  engine.for_tests().models._embedder.with([](Embedder& e) {
    e = [](const std::vector<std::string>&) { return std::optional<std::vector<Embedding>>(std::vector<Embedding>{}); };
  });
  QueryCandidates empty_answer = engine.for_tests().retrieval._candidates_for_query("w", root(), "parser");
  EXPECT_FALSE(empty_answer.ranked);
  EXPECT_EQ(empty_answer.entries.size(), 1u);
}

TEST_F(CandidatesTest, CoreTextAloneGivesAnEmptyRanking) {
  // No entry is added in this test, so the directory has to be made before the core file can be
  // written.
  ASSERT_TRUE(base::make_dirs(mem_dir()));
  ASSERT_TRUE(base::atomic_write(entry_vault::core_path(mem_dir()), "core"));
  auto calls = bind_hashing(engine, true);
  QueryCandidates c = engine.for_tests().retrieval._candidates_for_query("w", root(), "anything");
  // An empty ranking differs from no ranking: core text alone is enough for `ranked` to be set,
  // unlike in a store with nothing in it.
  ASSERT_TRUE(c.ranked);
  EXPECT_TRUE(c.ranked->empty());
  EXPECT_EQ(c.entries.core, "core");
}

TEST_F(CandidatesTest, TimeWindowKeepsItsEntriesAndThePinnedOnesWhenOneFallsInside) {
  const OptNow now = base::parse_iso("2025-06-10T12:00:00+00:00");
  const std::string old_one = add("old note", {{"valid_from", "2025-05-01T10:00:00+00:00"}});
  const std::string pinned = add("pinned note", {{"valid_from", "2025-05-02T10:00:00+00:00"}, {"pinned", true}});
  const std::string no_time = add("timeless note", {{"valid_from", ""}, {"created_at", nullptr}});
  bind_hashing(engine);

  QueryCandidates none_inside =
      engine.for_tests().retrieval._candidates_for_query("w", root(), "what happened yesterday", now);
  // Yesterday is 2025-06-09 and no entry falls on it, so the window is dropped and all three come
  // back, even the one without a time.
  EXPECT_EQ(ids_of(none_inside.entries.entries), (std::vector<std::string>{old_one, pinned, no_time}));

  const std::string inside = add("yesterday note", {{"valid_from", "2025-06-09T09:00:00+00:00"}});
  QueryCandidates c = engine.for_tests().retrieval._candidates_for_query("w", root(), "what happened yesterday", now);
  EXPECT_EQ(ids_of(c.entries.entries), (std::vector<std::string>{pinned, inside}));
  // The pinned entry stays in `entries` but is listed in `pinned`, not in the ranking.
  EXPECT_EQ(ids_of(*c.ranked), std::vector<std::string>{inside});
  EXPECT_EQ(ids_of(c.pinned), std::vector<std::string>{pinned});
}

TEST_F(CandidatesTest, FileNamesInTheQueryBoostEntriesAnchoredToThemByNameOnly) {
  const std::string text = "token refresh happens in the client";
  // All four entries share text and time, so a score difference can come only from their files.
  const std::string plain = add_alike(1, text)[0];
  const std::string anchored = add_alike(1, text, {{"files", {"auth.py"}}})[0];
  const std::string elsewhere = add_alike(1, text, {{"files", {"lib/old/auth.py"}}})[0];
  const std::string other = add_alike(1, text, {{"files", {"auth.pyc"}}})[0];
  bind_hashing(engine);
  QueryCandidates c =
      engine.for_tests().retrieval._candidates_for_query("w", root(), "why does src/Auth.PY refresh tokens");
  // Case and directory are ignored: `src/Auth.PY` matches both `auth.py` and `lib/old/auth.py`.
  // The whole name must match, so `auth.pyc` gets no boost.
  EXPECT_EQ(c.boost_ids, (std::unordered_set<std::string>{anchored, elsewhere}));
  EXPECT_EQ(ids_of(*c.ranked), (std::vector<std::string>{anchored, elsewhere, plain, other}));
  // Position 0 is boosted and position 2 is not, so the gap is the boost alone: 0.62 * 0.15 =
  // 0.093.
  EXPECT_NEAR(c.ranked->at(0).score - c.ranked->at(2).score, 0.62 * 0.15, 1e-9);
}

TEST_F(CandidatesTest, RerankRunsUnlessTheLeaderIsClearAndUsesTheRawQuery) {
  // Forty tied entries leave no clear leader, so the reranker is asked, and only 30 of them reach
  // it.
  add_alike(40, "deploy uses the staging cluster");
  auto calls = bind_hashing(engine, true);
  QueryCandidates c = engine.for_tests().retrieval._candidates_for_query("w", root(), "how do we deploy to staging");
  ASSERT_EQ(calls->rerank_count(), 1u);
  EXPECT_EQ(calls->reranks[0].size(), 30u);
  EXPECT_EQ(calls->reranks[0][0].first, "how do we deploy to staging");
  // The embedder gets the query wrapped by `_e5_query`, while the reranker's pairs carry it as
  // typed.
  EXPECT_EQ(calls->embeds[0], std::vector<std::string>{model_runtime::_e5_query("how do we deploy to staging")});
  EXPECT_EQ(c.ranked->size(), 30u);

  // A pinned entry leads by far more than the margin, but the pool and the
  // rerank decision count unpinned entries: the same 30 are reranked, and
  // the pinned ones are ranked apart.
  const std::string pinned = add("pinned deploy rule", {{"pinned", true}});
  QueryCandidates with_pin =
      engine.for_tests().retrieval._candidates_for_query("w", root(), "how do we deploy to staging");
  ASSERT_EQ(calls->rerank_count(), 2u);
  EXPECT_EQ(calls->reranks[1], calls->reranks[0]);
  // The 40 texts are identical, so equal rerank pairs alone can't show that the same entries were
  // chosen; the ids do.
  EXPECT_EQ(ids_of(*with_pin.ranked), ids_of(*c.ranked));
  EXPECT_EQ(ids_of(with_pin.pinned), std::vector<std::string>{pinned});
}

TEST_F(CandidatesTest, RerankAnswersThatDoNotFitLeaveTheHybridOrder) {
  std::vector<std::string> ids = add_alike(40, "deploy uses the staging cluster");
  const std::vector<std::string> pool(ids.begin(), ids.begin() + 30);
  bind_hashing(engine);
  // Each call replaces the reranker and runs the search again. The inner lambda copies `scores`
  // because it stays in the engine's slot after this call returns.
  auto answer = [&](std::function<std::vector<double>(std::size_t)> scores) {
    engine.for_tests().models._reranker.with([&](Reranker& r) {
      r = [scores](const std::vector<std::pair<std::string, std::string>>& pairs) { return scores(pairs.size()); };
    });
    return ids_of(*engine.for_tests().retrieval._candidates_for_query("w", root(), "deploy staging").ranked);
  };
  EXPECT_EQ(answer([](std::size_t n) { return std::vector<double>(n - 1, 1.0); }), pool);
  EXPECT_EQ(answer([](std::size_t) { return std::vector<double>{}; }), pool);
  // This answer does fit, one score per pair, but all are equal, so the ties must keep the order
  // they came in.
  EXPECT_EQ(answer([](std::size_t n) { return std::vector<double>(n, 0.5); }), pool);

  // A score that is not a number ranks last instead of corrupting the sort.
  std::vector<std::string> nan_last = pool;
  // Only the first pair gets NaN, so the first id moves to the end and the other 29, tied at 0.5,
  // keep their order.
  std::rotate(nan_last.begin(), nan_last.begin() + 1, nan_last.end());
  EXPECT_EQ(answer([](std::size_t n) {
              std::vector<double> s(n, 0.5);
              s[0] = std::nan("");
              return s;
            }),
            nan_last);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
