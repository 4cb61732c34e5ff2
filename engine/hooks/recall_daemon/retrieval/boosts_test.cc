/*
 * Exercises the evidence that raises a memory's similarity: co-use counts from an append-only log
 * and neighbours in a relation graph. The tests write rows, entries and edges to disk through the
 * store's own append functions, then ask the engine's corpus cache or retrieval for the result, so
 * the path from file to cached slot to score is covered. Expected values are either worked out by
 * hand or recomputed from a plain read of the same files. The cached slots are shared state: they
 * must follow the files as these grow, are rewritten or are replaced, and tests that reuse one log
 * path for a fresh case empty the cache first.
 */
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace rw = relation_web;

// The pairs of `ids` in a slot (all of its ids when none are given), or
// each pair of a read of the log, as "a b n".
std::vector<std::string> counts_of(const AssocSlot& slot, std::vector<std::string_view> ids = {}) {
  // An empty list stands for all ids of the slot, not for no ids. The result copies the ids into
  // strings, so it may outlive the slot that the string views point into.
  if (ids.empty()) {
    for (std::uint32_t k = 0; k < slot.rows.id_count(); ++k) ids.push_back(slot.rows.id(k));
  }
  std::vector<std::string> out;
  for (const AssocRows::Pair& p : slot.rows.pairs_of(ids)) {
    out.push_back(std::string(slot.rows.id(p.a)) + " " + std::string(slot.rows.id(p.b)) + " " + std::to_string(p.n));
  }
  return out;
}
// Writes a plain read in the same "a b n" form as counts_of, in the order given, so comparing the
// two vectors checks the order of the pairs as well as their counts.
std::vector<std::string> dumps(const std::vector<entry_vault::AssocCount>& counts) {
  std::vector<std::string> out;
  for (const entry_vault::AssocCount& c : counts) out.push_back(c.a + " " + c.b + " " + std::to_string(c.n));
  return out;
}

// Fixture helpers that write to the store's directories. Those that use ASSERT return from the
// helper alone when it fails; the test that called them runs on.
class BoostsTest : public StoreTest {
 protected:
  // The fact id is what graph queries give back, so a test names an edge by it.
  void add_edge(const std::string& dir, const std::string& src, const std::string& dst, const std::string& fact) {
    ASSERT_TRUE(rw::append_edge(rw::graph_path(dir), rw::new_edge(src, "uses", dst, {.fact_id = fact})));
  }
  // Appends the same row `times` times. Each row counts once for a pair in it, so `times` is the
  // count this call adds to the pair.
  void co_use(const std::string& dir, const std::vector<std::string>& ids, int times = 1) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(entry_vault::append_assoc(entry_vault::assoc_path(dir), ids));
  }
  // Entries of `dir` under the ids the rows name: a row counts the entries
  // of its folder only.
  void stored(const std::string& dir, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      ASSERT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(dir), Json{{"id", id}, {"text", "memory " + id}}));
    }
  }
  // The values are set in the order given, which becomes the map's order and decides ties between
  // anchors; keep the order when editing a case.
  SimilarityMap sims(const std::vector<std::pair<std::string, double>>& values) {
    SimilarityMap sem;
    for (const auto& [id, v] : values) sem.set(id, v);
    return sem;
  }
  // The id must be in the map, because the result of find is dereferenced without a check.
  double at(const SimilarityMap& sem, const std::string& id) { return *sem.find(id); }
};

// Checks the arithmetic of the co-use bonus, which is 0.08 at three uses or more and
// proportionally less below that. It goes from an anchor, one of the three highest similarities,
// to a partner that is itself in the map, and a partner gets it once.
TEST_F(BoostsTest, CoUseRaisesPartnersOfTheBestThreeOncePerPartner) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<std::string>, int>> rows;  // project directory rows
    // Similarities before the boost, in map order.
    std::vector<std::pair<std::string, double>> sem;
    // Values after the boost. Ids left out here are not checked.
    std::vector<std::pair<std::string, double>> want;
  };
  // With A, C and D as anchors, one use of A and B gives 0.5 + 0.08 / 3 = 0.52667, and five uses
  // give 0.5 + 0.08 = 0.58. Capped: 0.96 + 0.08 would be 1.04 and becomes 1.0. First pair wins:
  // the pair of A and B stands earlier in the log with one use, so B stays at 0.52667 although its
  // pair with C has three. In the tie case E is the fourth 0.5, so it anchors nothing and B keeps
  // 0.1.
  const std::vector<Case> cases = {
      {"one use: a third of the bonus", {{{"A", "B"}, 1}},
       {{"A", 0.9}, {"C", 0.8}, {"D", 0.7}, {"B", 0.5}},
       {{"A", 0.9}, {"B", 0.5266666666666666}}},
      {"five uses: the full bonus", {{{"A", "B"}, 5}},
       {{"A", 0.9}, {"C", 0.8}, {"D", 0.7}, {"B", 0.5}},
       {{"A", 0.9}, {"B", 0.58}}},
      {"anchors raise each other, capped", {{{"A", "B"}, 3}},
       {{"A", 0.96}, {"B", 0.95}},
       {{"A", 1.0}, {"B", 1.0}}},
      {"a partner not scored and a pair of non-anchors change nothing", {{{"A", "Z"}, 3}, {{"E", "B"}, 3}},
       {{"A", 0.9}, {"C", 0.8}, {"D", 0.7}, {"B", 0.5}, {"E", 0.4}},
       {{"A", 0.9}, {"B", 0.5}, {"E", 0.4}}},
      {"the first qualifying pair wins", {{{"B", "A"}, 1}, {{"C", "B"}, 3}},
       {{"A", 0.9}, {"C", 0.8}, {"D", 0.7}, {"B", 0.5}},
       {{"B", 0.5266666666666666}}},
      {"the best three wherever they stand in the map", {{{"A", "B"}, 5}, {{"E", "D"}, 5}},
       {{"B", 0.5}, {"D", 0.7}, {"A", 0.9}, {"E", 0.4}, {"C", 0.8}},
       {{"A", 0.9}, {"B", 0.58}, {"D", 0.7}, {"E", 0.48}}},
      {"ties keep the map's order for the anchors", {{{"E", "B"}, 3}},
       {{"A", 0.5}, {"C", 0.5}, {"D", 0.5}, {"E", 0.5}, {"B", 0.1}},
       {{"B", 0.1}}},
  };
  // Z is stored too, so its pair with A does count in the log; it has no effect because Z has no
  // item in the similarity map.
  stored(mem_dir(), {"A", "B", "C", "D", "E", "Z"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the slots cached from it go together, so the counts come from this case's rows
    // alone.
    std::remove(entry_vault::assoc_path(mem_dir()).c_str());
    engine.for_tests().corpus._assoc_cache.clear();
    for (const auto& [ids, n] : c.rows) co_use(mem_dir(), ids, n);
    SimilarityMap sem = sims(c.sem);
    engine.for_tests().retrieval._assoc_boost(root(), "project", sem);
    for (const auto& [id, v] : c.want) EXPECT_DOUBLE_EQ(at(sem, id), v) << id;
  }
}

// Given the entries, a pinned one anchors nothing wherever it stands in the
// map, however similar: the anchors are the best three unpinned ones, ties
// in the map's order, and an unpinned anchor still raises a pinned partner.
TEST_F(BoostsTest, CoUseAnchorsAreTheBestThreeUnpinnedMemories) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> memories;  // label and similarity, in map order; "P…" are pinned
    std::vector<std::pair<std::vector<std::string>, int>> rows;
    std::vector<std::pair<std::string, double>> want;
  };
  // In the first case A, C and D anchor although three pins score above D. B keeps 0.5, as its
  // partners P1 and P3 are pins; D raises E to 0.48; A raises P2 from 0.95 to the cap of 1.0. In
  // the third case D is the last anchor and E comes too late, so B gets the one-use bonus from D
  // and not the full one from E.
  const std::vector<Case> cases = {
      {"pins first, between and last",
       {{"P1", 0.99}, {"A", 0.9}, {"P2", 0.95}, {"C", 0.8}, {"D", 0.7}, {"B", 0.5}, {"E", 0.4}, {"P3", 0.98}},
       {{{"P1", "B"}, 5}, {{"P3", "B"}, 5}, {{"D", "E"}, 5}, {{"A", "P2"}, 5}},
       {{"B", 0.5}, {"E", 0.48}, {"P2", 1.0}, {"P1", 0.99}}},
      {"a pin tied with the third: the unpinned one anchors",
       {{"A", 0.9}, {"C", 0.8}, {"P1", 0.7}, {"D", 0.7}, {"B", 0.5}, {"E", 0.4}},
       {{{"P1", "B"}, 5}, {{"D", "E"}, 5}},
       {{"B", 0.5}, {"E", 0.48}}},
      {"ties among the unpinned keep the map's order",
       {{"P1", 0.9}, {"A", 0.5}, {"C", 0.5}, {"D", 0.5}, {"E", 0.5}, {"B", 0.1}},
       {{{"E", "B"}, 5}, {{"D", "B"}, 1}},
       {{"B", 0.1 + 0.08 / 3}}},
      {"every memory pinned: no anchor", {{"P1", 0.9}, {"P2", 0.5}}, {{{"P1", "P2"}, 5}}, {{"P2", 0.5}}},
      {"fewer than three unpinned: all anchor", {{"P1", 0.9}, {"A", 0.3}, {"B", 0.2}}, {{{"A", "B"}, 5}},
       {{"A", 0.38}, {"B", 0.28}}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    std::remove(entry_vault::assoc_path(mem_dir()).c_str());
    engine.for_tests().corpus._assoc_cache.clear();
    // Each case's memories are new ones: the map holds only theirs.
    std::map<std::string, std::string> id_of;
    // Keeps the order of the case's memories, which decides ties. The map from label to id is
    // sorted by label and could not serve for this.
    std::vector<std::pair<std::string, double>> values;
    for (const auto& [label, sim] : c.memories) {
      // The case number and the label make each text distinct, and the label's first letter
      // decides whether the memory is pinned.
      id_of[label] = add(fmt::format("case {} memory {}", n, label), Json{{"pinned", label.starts_with("P")}});
      values.emplace_back(id_of[label], sim);
    }
    for (const auto& [labels, times] : c.rows) {
      std::vector<std::string> ids;
      for (const std::string& l : labels) ids.push_back(id_of.at(l));
      co_use(mem_dir(), ids, times);
    }
    // Loaded after the case's memories are added, so that their pins are known. Memories of
    // earlier cases are still in the list, but they have no item in the map and so neither anchor
    // nor get raised.
    const LoadedEntries entries = engine.for_tests().corpus._load_all(root(), "project");
    SimilarityMap sem = sims(values);
    engine.for_tests().retrieval._assoc_boost(root(), "project", sem, &entries);
    for (const auto& [label, v] : c.want) EXPECT_DOUBLE_EQ(at(sem, id_of.at(label)), v) << label;
  }
}

// Follows one log through the states its cached slot must tell apart: unchanged, grown and
// rewritten in place. It also checks that counts of the same pair in two directories are summed
// before the bonus is worked out.
TEST_F(BoostsTest, CoUseCountsAddUpAcrossDirectoriesAndGrowingLogsAreFoldedIn) {
  stored(mem_dir(), {"A", "B", "C", "D", "E", "F"});
  stored(user_dir(), {"A", "B"});
  co_use(mem_dir(), {"A", "B"}, 2);
  co_use(user_dir(), {"A", "B"}, 1);
  SimilarityMap sem = sims({{"A", 0.9}, {"B", 0.5}});
  engine.for_tests().retrieval._assoc_boost(root(), "project", sem);
  // Two uses in one directory and one in the other make three, the full bonus: 0.5 + 0.08. Either
  // log alone would give less.
  EXPECT_DOUBLE_EQ(at(sem, "B"), 0.58);

  // A log that grew gives the counts of a full read, pairs in the same order.
  const std::string ap = entry_vault::assoc_path(mem_dir());
  std::shared_ptr<const AssocSlot> before = engine.for_tests().corpus._load_assoc_cached(ap);
  EXPECT_EQ(engine.for_tests().corpus._load_assoc_cached(ap), before);  // unchanged: the same slot
  co_use(mem_dir(), {"C", "A", "B"});
  co_use(mem_dir(), {"D", "C"});
  std::shared_ptr<const AssocSlot> grown = engine.for_tests().corpus._load_assoc_cached(ap);
  // Growth must yield another slot object, since `before` is still held here and stands for the
  // counts at the time it was read.
  ASSERT_NE(grown, before);
  const std::vector<entry_vault::AssocCount> full = entry_vault::load_assoc(ap);
  EXPECT_EQ(counts_of(*grown), dumps(full));
  // The first pair, A with B, now counts 3 and does not touch C. The three after it are C with A,
  // C with B and C with D, one use each.
  EXPECT_EQ(counts_of(*grown, {"C"}), dumps({full[1], full[2], full[3]}));

  // Written anew and longer under the same inode (as a fold's new file can
  // get the old inode back): read whole, not on from the old end.
  {
    const std::string row = base::dump_spaced(Json{{"co", Json::array({"E", "F"})}}) + "\n";
    std::string rows;
    for (int i = 0; i < 20; ++i) rows += row;
    // Guards the premise: the new content has to be longer than the old, or the rewrite could be
    // told from growth by the size alone.
    ASSERT_GT(rows.size(), *base::file_size(ap));
    // Truncating and writing through the same path keeps the inode. Reading on from the old end
    // would keep the old pairs and miss the first of the 20 rows.
    std::ofstream(ap, std::ios::binary | std::ios::trunc) << rows;
  }
  std::shared_ptr<const AssocSlot> anew = engine.for_tests().corpus._load_assoc_cached(ap);
  EXPECT_EQ(counts_of(*anew), (std::vector<std::string>{"E F 20"}));

  // A missing log is not cached; a 17th log empties the cache first.
  engine.for_tests().corpus._assoc_cache.clear();
  EXPECT_EQ(engine.for_tests().corpus._load_assoc_cached(ap + ".missing")->rows.records(), 0u);
  EXPECT_EQ(engine.for_tests().corpus._assoc_cache.size(), 0u);
  tamberlow::testing::TempDir logs;
  for (int i = 0; i < 16; ++i) co_use(logs.file(fmt::format("d{}", i)), {"x", "y"});
  for (int i = 0; i < 16; ++i)
    engine.for_tests().corpus._load_assoc_cached(entry_vault::assoc_path(logs.file(fmt::format("d{}", i))));
  // Sixteen logs fit together; the next one leaves itself as the sole slot, which is the size of 1
  // checked below.
  EXPECT_EQ(engine.for_tests().corpus._assoc_cache.size(), 16u);
  engine.for_tests().corpus._load_assoc_cached(ap);
  EXPECT_EQ(engine.for_tests().corpus._assoc_cache.size(), 1u);
}

// Compares the cached slot with a full read after each of 150 random changes. The seed is fixed,
// so a failing step can be run again.
TEST_F(BoostsTest, TheCachedCoUseCountsAreThoseOfAFullReadThroughGrowthAndRewrites) {
  std::mt19937 rng(3);
  const std::string ap = entry_vault::assoc_path(mem_dir());
  for (int i = 0; i < 12; ++i) stored(mem_dir(), {fmt::format("id{}", i)});
  // Replaced in about a third of the steps, so the log changes both while the cache's current slot
  // has another owner and while it has none.
  std::shared_ptr<const AssocSlot> held;  // a reader still holding a slot
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (rng() % 12 == 0) {
      // Written anew (a fold), some rows kept.
      std::string kept;
      // Each line survives with an even chance, so the new log may be shorter or even empty, and
      // pairs may lose their first row and change places in the order.
      for (const std::string& line : lines(ap)) {
        if (rng() % 2) kept += line + "\n";
      }
      ASSERT_TRUE(base::atomic_write(ap, kept));
    } else {
      std::vector<std::string> row;
      // Two to four ids out of twelve, drawn independently: a row may name the same id twice, and
      // the cache must treat that as the full read does.
      for (int k = 0, m = 2 + static_cast<int>(rng() % 3); k < m; ++k) row.push_back("id" + std::to_string(rng() % 12));
      co_use(mem_dir(), row, 1 + static_cast<int>(rng() % 2));
    }
    std::shared_ptr<const AssocSlot> slot = engine.for_tests().corpus._load_assoc_cached(ap);
    if (rng() % 3 == 0) held = slot;
    const std::vector<entry_vault::AssocCount> full = entry_vault::load_assoc(ap);
    ASSERT_EQ(counts_of(*slot), dumps(full));
    for (int i = 0; i < 12; ++i) {
      const std::string id = "id" + std::to_string(i);
      std::vector<entry_vault::AssocCount> want;
      // Filtering the full read keeps its order, so asking the slot for one id must give that id's
      // pairs in the order of the whole log.
      for (const entry_vault::AssocCount& c : full) {
        if (c.a == id || c.b == id) want.push_back(c);
      }
      EXPECT_EQ(counts_of(*slot, {id}), dumps(want)) << id;
    }
  }
}

// The edges form a chain, auth-service to redis to host, with db and dc hanging off host. Facts on
// edges touching a node the query names are near, those one edge further are far, and anything
// beyond is left out.
TEST_F(BoostsTest, GraphNeighboursOfTheQueryWords) {
  EXPECT_TRUE(
      engine.for_tests().retrieval._graph_related_ids(root(), "project", "auth service").near.empty());  // no graph yet
  add_edge(mem_dir(), "auth-service", "redis", "N1");
  add_edge(mem_dir(), "redis", "host", "F1");
  // Stored in the other directory, yet joined to the rest because both files name the node host.
  add_edge(user_dir(), "db", "host", "U1");
  add_edge(mem_dir(), "host", "dc", "X3");

  RelatedIds r = engine.for_tests().retrieval._graph_related_ids(root(), "project", "auth service timeout");
  EXPECT_EQ(r.near, (std::unordered_set<std::string>{"N1"}));
  // The walk goes auth-service, redis, host: N1 at the first hop, F1 at the second. U1 and X3
  // would need a third.
  EXPECT_EQ(r.far, (std::unordered_set<std::string>{"F1"}));
  RelatedIds host = engine.for_tests().retrieval._graph_related_ids(root(), "project", "which host?");
  EXPECT_EQ(host.near, (std::unordered_set<std::string>{"F1", "U1", "X3"}));  // across directories
  EXPECT_EQ(host.far, (std::unordered_set<std::string>{"N1"}));
  // U1 has db as an end, but none of these queries finds a starting node, so both sets stay empty.
  for (const char* q : {"db", "", "a db is up"}) {
    RelatedIds none = engine.for_tests().retrieval._graph_related_ids(root(), "project", q);
    EXPECT_TRUE(none.near.empty() && none.far.empty()) << q;
  }
}

TEST_F(BoostsTest, GraphCacheRereadsOnlyChangedFilesAndTellsAReplacementByRename) {
  const std::string gp = rw::graph_path(mem_dir());
  std::shared_ptr<const GraphSlot> empty = engine.for_tests().corpus._load_graph_cached(root(), "project");
  EXPECT_EQ(empty->records, 0u);
  // Files that do not exist are listed with a default stamp, so a file created later shows up as a
  // change.
  for (const auto& [path, stamp] : empty->identity) EXPECT_EQ(stamp, FileStamp{}) << path;

  add_edge(mem_dir(), "auth-service", "redis", "N1");  // created later: picked up
  std::shared_ptr<const GraphSlot> one = engine.for_tests().corpus._load_graph_cached(root(), "project");
  ASSERT_EQ(one->records, 1u);
  EXPECT_EQ(engine.for_tests().corpus._load_graph_cached(root(), "project"), one);  // unchanged: not read again

  // Same size, same modification time, another file renamed over it: the
  // event-edge refresh replaces the graph this way.
  struct stat st {};
  ASSERT_EQ(::stat(gp.c_str(), &st), 0);
  std::string text = *base::read_file(gp);
  // Two characters for two keep the size the same.
  text.replace(text.find("N1"), 2, "N2");
  const std::string tmp = gp + ".tmp";
  ASSERT_TRUE(base::atomic_write(tmp, text));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the write, which would change the modification time, and before the rename, so the
  // graph's path never shows another time. The temporary file exists beside the old one, so its
  // inode differs.
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(tmp.c_str(), gp.c_str()), 0);
  // N2 can only come from the new file; a cache that compared size and modification time alone
  // would still answer N1.
  RelatedIds r = engine.for_tests().retrieval._graph_related_ids(root(), "project", "auth");
  EXPECT_EQ(r.near, (std::unordered_set<std::string>{"N2"}));
}

// Checks the cached graph's two-hop walk against a slow one built from the files at each step,
// while edges are added to and dropped from both directories at random.
TEST_F(BoostsTest, TheCachedGraphFindsWhatAPlainReadOfTheFilesFindsThroughRewrites) {
  std::mt19937 rng(5);
  const std::vector<std::string> words = {"auth", "redis", "cache", "db", "host", "Queue"};
  auto name = [&] {
    std::string n = words[rng() % words.size()];
    if (rng() % 2) n += (rng() % 2 ? "-" : " ") + words[rng() % words.size()];
    return n;
  };
  const std::vector<std::string> dirs = {mem_dir(), user_dir()};
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string& dir = dirs[rng() % 2];
    const std::string gp = rw::graph_path(dir);
    if (rng() % 8 == 0) {
      // A rewrite (the event-edge refresh, consolidation) drops some edges.
      rw::rewrite_graph(gp, [&](const Json&) { return rng() % 3 != 0; });
    } else {
      // Fact ids come from a pool of 40 and so repeat across edges and files, and about one edge
      // in five has none, which leaves it part of the walk without an id to report.
      Json e = rw::new_edge(name(), rng() % 6 ? "uses" : "precedes", name(),
                            {.fact_id = rng() % 5 ? std::optional<std::string>(fmt::format("F{}", rng() % 40))
                                                  : std::nullopt,
                             .provenance = rng() % 4 ? Json(nullptr) : Json{{"source", "auto-ledger"}}});
      if (rng() % 8 == 0) e["valid_to"] = "2025";
      if (rng() % 8 == 0) e[rng() % 2 ? "src_raw" : "dst_raw"] = name();
      ASSERT_TRUE(rw::append_edge(gp, e));
    }
    // The answer must be the same whether or not the memo was just emptied.
    if (rng() % 10 == 0) rw::_clear_graph_memo();
    const std::string query = "how is " + name() + " linked to " + words[rng() % words.size()];
    // The plain answer: every edge of both files, seeds by the words of the
    // current edges' end names, walked by name.
    std::vector<Json> all = rw::load_graph(rw::graph_path(dirs[0]));
    for (Json& e : rw::load_graph(rw::graph_path(dirs[1]))) all.push_back(std::move(e));
    std::vector<const Json*> ptrs;
    // The pointers are taken once both files are in `all`; adding to it afterwards could move the
    // edges and leave them dangling.
    for (const Json& e : all) ptrs.push_back(&e);
    const std::vector<std::string> q = scoring::_tokens(query);
    rw::NameSet seeds;
    for (const Json* e : rw::current_edges(ptrs)) {
      // Either end of an edge can start the walk, so both names are matched against the query's
      // words.
      for (bool dst : {false, true}) {
        const std::string n = rw::end_name(*e, dst);
        for (const std::string& w : scoring::_tokens(n)) {
          if (std::find(q.begin(), q.end(), w) != q.end()) seeds.insert(n);
        }
      }
    }
    const rw::NameSet near = rw::related_fact_ids(ptrs, seeds, 1);
    rw::NameSet far = rw::related_fact_ids(ptrs, seeds, 2);
    // The two-hop walk also returns what one hop reaches. Taking those ids out leaves what the
    // second hop adds, which is how the engine defines far.
    for (const std::string& id : near) far.erase(id);
    const RelatedIds got = engine.for_tests().retrieval._graph_related_ids(root(), "project", query);
    EXPECT_EQ(got.near, near) << query;
    EXPECT_EQ(got.far, far) << query;
  }
}

TEST_F(BoostsTest, AGraphNeighbourRanksAboveAnIdenticalEntryStoredBeforeIt) {
  // Needed before the queries: without an embedder _candidates_for_query returns before it ranks,
  // and `ranked` stays empty.
  bind_hashing(engine);
  const std::string first = add("the service times out under load", {{"valid_from", "2025-01-01T00:00:00+00:00"}});
  // Same text and same date as the first, so the scores tie and the one stored earlier leads until
  // something else tells them apart.
  const std::string second = add("the service times out under load", {{"valid_from", "2025-01-01T00:00:00+00:00"}});
  QueryCandidates before = engine.for_tests().retrieval._candidates_for_query("w", root(), "auth service timeout");
  ASSERT_TRUE(before.ranked);
  ASSERT_GE(before.ranked->size(), 2u);
  EXPECT_EQ(base::get_str(*before.ranked->front().entry, "id"), first);

  // The query's words name auth-service, so the second entry becomes a first-hop neighbour and its
  // similarity gets the graph bonus, which breaks the tie in its favour.
  add_edge(mem_dir(), "auth-service", "redis", second);
  QueryCandidates after = engine.for_tests().retrieval._candidates_for_query("w", root(), "auth service timeout");
  ASSERT_TRUE(after.ranked);
  EXPECT_EQ(base::get_str(*after.ranked->front().entry, "id"), second);
  EXPECT_TRUE(after.boost_ids.contains(second));
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
