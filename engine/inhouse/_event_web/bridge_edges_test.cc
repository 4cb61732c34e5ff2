/*
 * Checks the pairing of names with files, the fields of the edges, and the empty result when
 * either list is empty.
 */
#include "engine/inhouse/_event_web/event_web.h"

#include <gtest/gtest.h>

namespace tamberlow::event_web {
namespace {

TEST(BridgeEdges, OneEdgePerDistinctNameAndFile) {
  const std::vector<Json> edges =
      derive_bridge_edges({"auth service", " auth service ", "", "db"}, {"./src/auth.py", "./src/auth.py", "  "}, "f1");
  // Trimming and removing repeats leave two names and one file: 2 * 1 = 2.
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["src"], "auth service");
  EXPECT_EQ(edges[0]["rel"], "implemented_in");
  EXPECT_EQ(edges[0]["dst"], "./src/auth.py");
  EXPECT_EQ(edges[0]["fact_id"], "f1");
  EXPECT_EQ(edges[0]["provenance"], (Json{{"source", "auto-bridge"}}));
  EXPECT_EQ(edges[1]["src"], "db");

  // Without a fact id the field is absent, not null.
  EXPECT_FALSE(derive_bridge_edges({"a"}, {"b.py"})[0].contains("fact_id"));
  EXPECT_TRUE(derive_bridge_edges({"a"}, {}).empty());
  EXPECT_TRUE(derive_bridge_edges({}, {"b.py"}, "f").empty());
}

}  // namespace
}  // namespace tamberlow::event_web
