#include "engine/inhouse/_relation_web/relation_web.h"

#include "engine/base/files.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

namespace tamberlow::relation_web {
namespace {

using testing::TempDir;

std::string triple(const Json& e) {
  return e.value("src", "") + "|" + e.value("rel", "") + "|" + e.value("dst", "");
}

TEST(RelationWeb, EdgesRoundTripAsOneLineEachWithTextAsWritten) {
  TempDir dir;
  const std::string gp = graph_path(dir.file("mem"));
  EXPECT_EQ(gp, dir.file("mem") + "/graph.jsonl");
  EXPECT_THROW(graph_path(""), std::invalid_argument);
  EXPECT_TRUE(load_graph(gp).empty());  // missing file

  testing::FakeClock clock(1742034030.0);  // 2025-03-15T10:20:30Z
  Json a = new_edge("café", "uses", "redis", {.fact_id = "f1", .provenance = Json{{"source", "auto-local"}}});
  EXPECT_EQ(a.dump(), R"({"src":"café","rel":"uses","dst":"redis","fact_id":"f1","provenance":{"source":"auto-local"},"at":"2025-03-15T10:20:30+00:00"})");
  Json b = new_edge("t1", "precedes", "t2");
  EXPECT_FALSE(b.contains("fact_id"));
  EXPECT_FALSE(b.contains("provenance"));

  ASSERT_TRUE(append_edge(gp, a));  // creates the directory
  ASSERT_TRUE(append_edge(gp, b));
  const std::string text = *base::read_file(gp);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"src": "café", "rel": "uses", "dst": "redis", "fact_id": "f1", "provenance": {"source": "auto-local"}, "at": "2025-03-15T10:20:30+00:00"})");
  EXPECT_EQ(load_graph(gp), (std::vector<Json>{a, b}));
}

TEST(RelationWeb, RefusesEdgesItCouldNotReadBackAndSkipsBadLines) {
  TempDir dir;
  const std::string gp = dir.file("graph.jsonl");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Json& bad : {Json::array({1}), Json{{"src", "a"}, {"rel", "r"}}, Json{{"src", "a"}, {"rel", 1}, {"dst", "b"}},
                          Json{{"src", "a"}, {"rel", "r"}, {"dst", "b"}, {"w", nan}}}) {
    EXPECT_FALSE(append_edge(gp, bad)) << bad.dump();
  }
  EXPECT_FALSE(base::file_exists(gp));

  dir.write("graph.jsonl", "\n[1, 2]\nnot json\n{\"src\": \"a\", \"rel\": \"r\", \"dst\": \"b\"}\n{\"src\": \"c\"");
  ASSERT_EQ(load_graph(gp).size(), 1u);
  // The torn last line does not swallow the next edge.
  ASSERT_TRUE(append_edge(gp, new_edge("x", "r", "y")));
  EXPECT_EQ(load_graph(gp).size(), 2u);

  TempDir other;
  base::make_dirs(other.file("graph.jsonl"));  // a directory where the file should be
  EXPECT_THROW(load_graph(other.file("graph.jsonl")), std::system_error);
  EXPECT_FALSE(append_edge(other.file("graph.jsonl"), new_edge("x", "r", "y")));
}

TEST(RelationWeb, RewriteDropsOnlyWhatKeepRefusesAndKeepsUnreadableLines) {
  TempDir dir;
  const std::string gp = dir.file("graph.jsonl");
  EXPECT_EQ(rewrite_graph(gp, [](const Json&) { return false; }), 0u);
  EXPECT_FALSE(base::file_exists(gp));

  dir.write("graph.jsonl",
            "{\"src\": \"a\", \"rel\": \"precedes\", \"dst\": \"b\"}\nnot json\n"
            "{\"src\": \"c\", \"rel\": \"uses\", \"dst\": \"d\"}\n");
  auto not_precedes = [](const Json& e) { return e.value("rel", "") != "precedes"; };
  EXPECT_EQ(rewrite_graph(gp, not_precedes), 1u);
  EXPECT_EQ(*base::read_file(gp), "not json\n{\"src\": \"c\", \"rel\": \"uses\", \"dst\": \"d\"}\n");
  EXPECT_FALSE(base::file_exists(gp + ".tmp"));
  // Nothing to drop: the file is not touched.
  EXPECT_EQ(rewrite_graph(gp, not_precedes), 0u);
  EXPECT_THROW(rewrite_graph(gp, [](const Json&) -> bool { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(load_graph(gp).size(), 1u);
}

// The refresh of derived edges rewrites the file while ingestion appends to
// it; an edge appended during a rewrite must survive it.
TEST(RelationWeb, AppendsDuringRewritesAreNeverLost) {
  TempDir dir;
  const std::string gp = dir.file("graph.jsonl");
  constexpr int kEdges = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kEdges; ++i) {
      ASSERT_TRUE(append_edge(gp, new_edge("keep" + std::to_string(i), "uses", "x")));
      ASSERT_TRUE(append_edge(gp, new_edge("drop" + std::to_string(i), "stale", "x")));
    }
    done = true;
  });
  auto keep = [](const Json& e) { return e.value("rel", "") != "stale"; };
  while (!done) {
    rewrite_graph(gp, keep);
    // A mutex is not fair: without a pause this loop could starve the writer.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  rewrite_graph(gp, keep);

  std::set<std::string> seen;
  for (const Json& e : load_graph(gp)) seen.insert(triple(e));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEdges));
  for (int i = 0; i < kEdges; ++i) EXPECT_TRUE(seen.count("keep" + std::to_string(i) + "|uses|x")) << i;
}

}  // namespace
}  // namespace tamberlow::relation_web
