// The catalogue against its golden text, written out by hand from the tool
// list agents are meant to see; and the maps that hang off it.
#include "engine/tool_server/tool_catalogue.h"
#include "engine/tool_server/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamberlow::tool_server {
namespace {

// Exact text, so key order, every description and every enum are checked.
TEST(ToolCatalogue, MatchesGoldenText) {
  EXPECT_EQ(TOOLS().dump(2, ' ', false) + "\n", test::golden("tools.golden.json"));
  EXPECT_EQ(PROTOCOL_VERSION, "2024-11-05");
}

TEST(ToolCatalogue, OpMapCoversExactlyTheTools) {
  std::vector<std::string> names;
  for (const auto& t : TOOLS()) names.push_back(t["name"].get<std::string>());
  ASSERT_EQ(names.size(), 21u);
  ASSERT_EQ(kOp().size(), 21u);
  for (const auto& name : names) {
    ASSERT_TRUE(op_for(name).has_value()) << name;
    const std::string want = name == "remember_batch" ? "remember" : name == "recall" ? "retrieve" : name;
    EXPECT_EQ(*op_for(name), want) << name;
  }
  for (const char* unknown : {"", "retrieve", "Recall", "ping", "remember "}) {
    EXPECT_FALSE(op_for(unknown).has_value()) << unknown;
  }
}

TEST(ToolCatalogue, DefaultLimitsAndFooterTools) {
  const std::map<std::string, long long, std::less<>> caps = {
      {"search", 10}, {"list", 25}, {"history", 25}, {"events", 25}, {"timeline", 25}, {"related", 12}};
  EXPECT_EQ(RENDER_CAP(), caps);
  const std::set<std::string, std::less<>> footer = {"search", "list",     "history", "events",     "timeline",
                                                     "related", "recall", "briefing", "deep_recall"};
  EXPECT_EQ(kFooterTools(), footer);
}

}  // namespace
}  // namespace tamberlow::tool_server
