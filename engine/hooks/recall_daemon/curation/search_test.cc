// Filtered search at a fixed clock: the filters, both similarity paths, the
// graph bonus, limits and the result records.
#include "engine/base/path_identity.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_daemon::testing {
namespace {

using SearchTest = StoreTest;

// One fixed instant for ranking and for the expected scores: the tests recompute hybrid_score with
// it, so age-dependent parts agree to the last rounded decimal whenever the suite runs.
const base::DateTime kNow = *base::parse_iso("2025-06-01T12:00:00+00:00");

// Leaves the filters at their defaults, so a search with these options takes the unfiltered path.
SearchOptions at_now(long long limit = 10) {
  SearchOptions o;
  o.limit = limit;
  o.now = kNow;
  return o;
}

// Keeps the result order, which the ranking checks rely on. Each record needs a string "text".
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e["text"].get<std::string>());
  return out;
}

TEST(SearchFilters, EachFilterKeepsWhatTheRuleSays) {
  // The records differ in small ways that matter below: a missing and an empty type, "avoid"
  // against "Avoid", and "lib/src", which holds "src" but not "src/".
  const std::vector<Json> raw = {
      {{"text", "untyped"}, {"_scope", "project"}, {"tags", {"build"}}, {"files", {"lib/FOO.py"}}},
      {{"text", "procedural"}, {"type", "procedural"}, {"_scope", "user"}, {"tags", {"deploy", "BUILD"}},
       {"files", {"src/foo_bar.py"}}, {"polarity", "avoid"}},
      {{"text", "empty type"}, {"type", ""}, {"_scope", "project"}, {"polarity", "Avoid"}, {"files", {"lib/src"}}},
      {{"text", "semantic"}, {"type", "semantic"}, {"_scope", "project"}, {"tags", {"other"}},
       {"files", {"src/x.py"}}},
  };
  std::vector<Entry> entries;
  for (const Json& e : raw) entries.push_back(std::make_shared<const Json>(e));
  // The filter returns list positions, not entries. They index `raw` correctly only because
  // `entries` was built from it in the same order.
  auto passing = [&](const SearchFilters& f) {
    std::vector<std::string> out;
    for (std::size_t i : Curation::_apply_search_filters(entries, f)) out.push_back(raw[i]["text"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(passing({}), (V{"untyped", "procedural", "empty type", "semantic"}));
  EXPECT_EQ(passing({.kind = "semantic"}), (V{"untyped", "empty type", "semantic"}));
  EXPECT_EQ(passing({.kind = "procedural"}), (V{"procedural"}));
  // Both sides are case-folded, so "Build" meets "build" and "BUILD"; one shared tag is enough.
  EXPECT_EQ(passing({.tags = Json::array({"Build"})}), (V{"untyped", "procedural"}));
  EXPECT_EQ(passing({.tags = "build"}), (V{"untyped", "procedural"}));  // one text is one tag
  // Polarity is compared exactly, unlike tags and files, so the record with "Avoid" stays out.
  EXPECT_EQ(passing({.polarity = "avoid"}), (V{"procedural"}));
  EXPECT_EQ(passing({.scope = "user"}), (V{"procedural"}));
  EXPECT_EQ(passing({.scope = "channel"}), (V{"untyped", "empty type", "semantic"}));
  // No reference contains the whole path, so only base names can match: "foo.py" equals that of
  // "lib/foo.py" once lowered, while "foo_bar.py" differs.
  EXPECT_EQ(passing({.file = "src/a/foo.py"}), (V{"untyped"}));  // same base name
  EXPECT_EQ(passing({.file = "FOO"}), (V{"untyped", "procedural"}));  // substring, lower-cased
  // A trailing slash leaves an empty base name, which has_file skips.
  EXPECT_EQ(passing({.file = "src/"}), (V{"procedural", "semantic"}));  // substring only
  // Filters combine with "and": the one procedural record has the scope "user".
  EXPECT_TRUE(passing({.kind = "procedural", .scope = "project"}).empty());
}

TEST(SearchGraphBonus, NearAndFarNeighboursAreRaisedAndCapped) {
  SimilarityMap sem;
  sem.set("near-high", 0.9);
  sem.set("far-mid", 0.5);
  sem.set("other", 0.2);
  // The entry list is empty, so the bonus has to reach the scores by id alone. An id without a
  // score gets none, which is why search gives candidates lacking a vector 0.0 first.
  apply_graph_bonus(sem, LoadedEntries{}, RelatedIds{{"near-high", "not-a-candidate"}, {"far-mid"}});
  EXPECT_DOUBLE_EQ(*sem.find("near-high"), 1.0);
  EXPECT_DOUBLE_EQ(*sem.find("far-mid"), 0.575);
  EXPECT_DOUBLE_EQ(*sem.find("other"), 0.2);
  EXPECT_EQ(sem.find("not-a-candidate"), nullptr);
}

TEST_F(SearchTest, WithoutAnEmbedderTheWordOverlapRanksAndScoresAreRoundedCopies) {
  tamberlow::testing::EnvGuard env;
  env.unset("TAMBERLOW_EMBED_URL");
  add("the deploy script lives in tools/deploy.sh", {{"valid_from", "2025-05-01T00:00:00+00:00"}});
  add("unrelated note about lunch", {{"valid_from", "2025-05-31T00:00:00+00:00"}});
  add("always pinned rule", {{"pinned", true}, {"valid_from", "2025-01-01T00:00:00+00:00"}});

  // The pinned rule holds none of the query's words: it stands behind the
  // memory that holds them, ahead of the rest.
  const Json got = engine.search("ws", root(), "where is the deploy script", at_now());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(texts_of(got), (std::vector<std::string>{"the deploy script lives in tools/deploy.sh", "always pinned rule",
                                                     "unrelated note about lunch"}));
  // The pin keeps its boosted score even in second place, so results are not sorted by "score" and
  // callers must rely on list order.
  EXPECT_GE(got[1]["score"].get<double>(), 1000.0);
  // With no memory holding the query's words, the pin keeps its lead.
  EXPECT_EQ(texts_of(engine.search("ws", root(), "typography choices", at_now()))[0], "always pinned rule");
  // Recomputing from the returned record also shows that the copy still carries the fields the
  // hybrid score reads.
  for (const Json& r : got) {
    const double sem = scoring::text_sim("where is the deploy script", r["text"].get<std::string>());
    EXPECT_EQ(r["score"].get<double>(), base::round_half_even(scoring::hybrid_score(r, sem, kNow), 3)) << r.dump();
    EXPECT_EQ(r["_scope"], "project");
    EXPECT_EQ(r["_dir"], mem_dir());
  }
  // Search adds "score" to a copy. Writing it into the shared entry would leave one query's score
  // in the cache for later readers.
  for (const Entry& e : engine.for_tests().corpus._load_all(root(), "project").entries)
    EXPECT_FALSE(e->contains("score"));

  EXPECT_TRUE(engine.search("ws", root(), "deploy", at_now(0)).empty());
  const std::vector<std::string> all = texts_of(engine.search("ws", root(), "deploy", at_now()));
  // A negative limit drops from the end: with three entries, -1 keeps max(0, 3 - 1) = 2.
  EXPECT_EQ(texts_of(engine.search("ws", root(), "deploy", at_now(-1))),
            (std::vector<std::string>(all.begin(), all.begin() + 2)));
  EXPECT_TRUE(engine.search("ws", root(), "deploy", SearchOptions{.filters = {.kind = "entity"}, .now = {}}).empty());
}

TEST_F(SearchTest, AnEmptyQueryEmbedsNothingAndBrowsesByTheOtherScores) {
  std::shared_ptr<ModelCalls> calls = bind_hashing(engine);
  add("older", {{"valid_from", "2025-01-01T00:00:00+00:00"}, {"salience", 0.9}});
  add("newer", {{"valid_from", "2025-05-30T00:00:00+00:00"}, {"salience", 0.9}});
  const Json got = engine.search("ws", root(), "", at_now());
  // Salience is equal and an empty query gives no similarity, so the later valid_from decides.
  EXPECT_EQ(texts_of(got), (std::vector<std::string>{"newer", "older"}));
  EXPECT_TRUE(calls->embed_sizes().empty());
  EXPECT_EQ(got[1]["score"].get<double>(), base::round_half_even(scoring::hybrid_score(got[1], 0.0, kNow), 3));
}

TEST_F(SearchTest, FilteredVectorSearchScoresLikeTheWholeAndKeepsTheCachedMatrix) {
  bind_hashing(engine);
  // Indices 0, 3, 6 and 9 become procedural, giving the four records expected below. The day stays
  // a single digit from 1 to 9, so the date text remains valid.
  for (int i = 0; i < 12; ++i) {
    add("build step " + std::to_string(i) + " runs the release pipeline",
        {{"type", i % 3 == 0 ? "procedural" : "semantic"}, {"valid_from", "2025-05-0" + std::to_string(1 + i % 9) + "T00:00:00+00:00"}});
  }
  const Json whole = engine.search("ws", root(), "release pipeline build", at_now(100));
  ASSERT_EQ(whole.size(), 12u);
  // Holding the pointer keeps this slot alive, so an equal pointer at the end means the same slot
  // and not a new one at a reused address.
  std::shared_ptr<const MatrixSlot> matrix = engine.for_tests().corpus._matcache.get(base::folder_key(mem_dir()));
  ASSERT_NE(matrix, nullptr);

  const Json part = engine.search("ws", root(), "release pipeline build",
                                  SearchOptions{.limit = 100, .filters = {.kind = "procedural"}, .now = kNow});
  ASSERT_EQ(part.size(), 4u);
  for (const Json& r : part) {
    EXPECT_EQ(r["type"], "procedural");
    // Matched by id, since positions shift once the other type is filtered out.
    auto same = std::find_if(whole.begin(), whole.end(), [&](const Json& w) { return w["id"] == r["id"]; });
    ASSERT_NE(same, whole.end());
    EXPECT_EQ(r["score"], (*same)["score"]) << r["text"];
  }
  // The filtered search uses _bulk_sims_once. Had it stored a matrix of its four entries here, the
  // next unfiltered search would lose the one covering all twelve.
  EXPECT_EQ(engine.for_tests().corpus._matcache.get(base::folder_key(mem_dir())), matrix);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
