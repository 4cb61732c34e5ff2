#include "engine/hooks/recall_daemon/ingest/event_edges.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_daemon {
namespace {

Json edge(const char* src, const char* rel, const char* dst, Json prov = {{"source", "auto-ledger"}}) {
  Json e = {{"src", src}, {"rel", rel}, {"dst", dst}};
  if (!prov.is_null()) e["provenance"] = prov;
  return e;
}

// An in-memory graph file that counts its rewrites.
struct MemGraph {
  std::vector<Json> edges;
  int rewrites = 0;
  bool refuse_appends = false;

  EventEdgeGraph view() {
    return {[this] { return edges; },
            [this](const std::function<bool(const Json&)>& keep) {
              std::vector<Json> kept;
              for (auto& e : edges)
                if (keep(e)) kept.push_back(e);
              edges = kept;
              ++rewrites;
            },
            [this](const Json& e) {
              if (refuse_appends) return false;
              edges.push_back(e);
              return true;
            }};
  }
};

TEST(EventEdges, RemovesOnlyStaleDerivedEdgesAndAppendsNewOnesOnce) {
  MemGraph g;
  g.edges = {edge("t1", "caused_fix", "t2"),                             // stale: no longer derived
             edge("t1", "caused_fix", "t3", {{"source", "remember"}}),  // other source: stays
             edge("t4", "caused_fix", "t5", nullptr),                   // no provenance: stays
             edge("t1", "related_to", "t9"),                            // other relation: stays
             edge("t2", "precedes", "t3", {{"source", "manual"}})};     // same triple as a derived edge
  std::vector<Json> derived = {edge("t6", "caused_break", "t7"), edge("t2", "precedes", "t3"),
                               edge("t6", "caused_break", "t7"), edge("t7", "precedes", "t8")};
  EXPECT_EQ(refresh_event_edges(derived, g.view()), 2);
  EXPECT_EQ(g.rewrites, 1);
  ASSERT_EQ(g.edges.size(), 6u);
  EXPECT_EQ(g.edges[0]["dst"], "t3");
  EXPECT_EQ(g.edges[4], derived[0]);
  EXPECT_EQ(g.edges[5], derived[3]);

  // Unchanged ledger: nothing to append, no rewrite.
  EXPECT_EQ(refresh_event_edges(derived, g.view()), 0);
  EXPECT_EQ(g.rewrites, 1);
}

TEST(EventEdges, AFailedAppendIsTriedAgainForAnEqualEdge) {
  MemGraph g;
  int calls = 0;
  auto v = g.view();
  v.append = [&](const Json& e) {
    ++calls;
    if (calls == 1) return false;
    g.edges.push_back(e);
    return true;
  };
  EXPECT_EQ(refresh_event_edges({edge("a", "precedes", "b"), edge("a", "precedes", "b")}, v), 1);
  EXPECT_EQ(calls, 2);
}

TEST(EventEdges, BrokenEdgesEndTheCallWithZeroAndNoWrites) {
  for (Json bad : {Json("not a map"), edge("a", "precedes", "b", Json("x")), Json{{"src", "a"}, {"rel", "precedes"}}}) {
    MemGraph g;
    g.edges = {edge("old", "precedes", "gone"), bad};
    EXPECT_EQ(refresh_event_edges({edge("n", "precedes", "m")}, g.view()), 0) << bad.dump();
    EXPECT_EQ(g.rewrites, 0);
    EXPECT_EQ(g.edges.size(), 2u);
  }
  // An empty provenance value reads as no provenance.
  MemGraph g;
  g.edges = {edge("a", "precedes", "b", Json(""))};
  EXPECT_EQ(refresh_event_edges({}, g.view()), 0);
  EXPECT_EQ(g.edges.size(), 1u);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
