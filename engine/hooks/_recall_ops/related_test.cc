// Related entries through a fake engine whose graph look-up is given.
#include "engine/hooks/_recall_ops/fake_engine.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_ops::testing {
namespace {

// Keeps the reply's order, so comparing the result checks the sorting as well as the selection.
std::vector<std::string> reply_ids(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& e : reply["entries"]) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST(Related, OrderedBySalienceNotHopAndCutAtTheLimit) {
  FakeEngine engine;
  const std::string near_a = engine.add("near a", {{"salience", 0.6}});
  // Has the highest salience of all but is in neither hop set, so it would head the reply if
  // entries were sorted without being filtered.
  engine.add("unrelated", {{"salience", 1.0}});
  const std::string far = engine.add("far", {{"salience", 0.9}});
  const std::string near_b = engine.add("near b", {{"salience", 0.6}});
  const std::string plain = engine.add("no salience", {{"salience", nullptr}});
  // The id graph-only-fact matches no stored entry and must add nothing to the count, hence n is 4
  // and not 5.
  engine.hops = {{near_a, near_b, "graph-only-fact"}, {far, plain}};

  const Json all = related(engine, "w", "/p", "query");
  // The two entries at 0.6 tie, and the stable sort leaves them in load order.
  EXPECT_EQ(reply_ids(all), (std::vector<std::string>{far, near_a, near_b, plain}));
  EXPECT_EQ(all["n"], 4);
  std::vector<int> hops;
  for (const Json& e : all["entries"]) {
    hops.push_back(e["hop"].get<int>());
    for (const auto& [k, _] : e.items()) EXPECT_FALSE(k.starts_with('_')) << k;
  }
  EXPECT_EQ(hops, (std::vector<int>{2, 1, 1, 2}));

  // The loop in related tests the limit only after adding an entry, so 0 and -2 rely on the early
  // return to give none rather than one.
  for (const auto& [limit, want] : std::vector<std::pair<long long, std::size_t>>{{1, 1}, {3, 3}, {0, 0}, {-2, 0}}) {
    RelatedOptions opts;
    opts.limit = limit;
    const Json cut = related(engine, "w", "/p", "query", opts);
    EXPECT_EQ(cut["entries"].size(), want) << limit;
    EXPECT_EQ(cut["n"], want) << limit;
  }
  EXPECT_EQ(reply_ids(related(engine, "w", "/p", "query", {1, nullptr})), (std::vector<std::string>{far}));
}

TEST(Related, NothingIsLoadedWithoutGraphHitsAndABrokenSalienceIsTheDefault) {
  FakeEngine engine;
  const std::string id = engine.add("a fact");
  engine.hops = {{id}, {}};
  // Hops are set, yet the empty query gets none from the fake, so related returns before loading.
  EXPECT_EQ(related(engine, "w", "/p", ""), Json({{"entries", Json::array()}, {"n", 0}}));
  EXPECT_EQ(engine.calls["_load_all"], 0);
  EXPECT_EQ(engine.calls["_graph_related_ids"], 1);

  // Hits that are not current entries list nothing.
  engine.hops = {{"gone"}, {"also-gone"}};
  // Non-empty hop sets do cause a load, the first one counted here; the ids then match no entry.
  EXPECT_EQ(related(engine, "w", "/p", "q"), Json({{"entries", Json::array()}, {"n", 0}}));
  EXPECT_EQ(engine.calls["_load_all"], 1);

  // A stored salience that is no number costs nothing but its own value.
  const std::string broken = engine.add("broken", {{"salience", "very"}});
  engine.hops = {{id, broken}, {}};
  // A broken value read as higher than the first entry's salience would put broken first.
  EXPECT_EQ(reply_ids(related(engine, "w", "/p", "q")), (std::vector<std::string>{id, broken}));
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
