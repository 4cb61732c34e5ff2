#include "engine/inhouse/_entry_vault/test_support.h"

namespace tamberlow::entry_vault::test {
namespace {

Record entry(const std::string& id, const std::string& text, double salience, bool pinned = false,
             const std::string& when = "2025-03-01T00:00:00+00:00") {
  return std::make_shared<Json>(Json{{"id", id}, {"text", text}, {"valid_from", when},
                                     {"salience", salience}, {"pinned", pinned}});
}

TEST(SelectForInjection, PinnedFirstThenBoostedThenSalienceAndTime) {
  Records es = {
      entry("low", "low salience", 0.2),
      entry("new", "newer twin", 0.6, false, "2025-03-10T00:00:00+00:00"),
      entry("old", "older twin", 0.6, false, "2025-03-02T00:00:00+00:00"),
      entry("pin", "pinned one", 0.1, true),
      entry("boost", "boosted one", 0.3),
  };
  std::string block = select_for_injection(es, "", 10000, {"boost"});
  EXPECT_EQ(block,
            "- pinned one [m:pin]\n- boosted one [m:boost]\n- newer twin [m:new]\n- older twin [m:old]\n"
            "- low salience [m:low]");
  EXPECT_EQ(select_for_injection(es, "", 10000, {"boost"}), block);  // same input, same text
}

TEST(SelectForInjection, BudgetInCodePointsPinnedAlwaysInCoreFirst) {
  Records es = {
      entry("a", "ééééé", 0.9),   // "- ééééé [m:a]" is 13 code points, 18 bytes
      entry("b", "longer line that does not fit", 0.8),
      entry("c", "fits", 0.7),
      entry("p", "pinned past the budget", 0.1, true),
  };
  // Core 4 + pinned line 31 + line a 14 = 49; b (38) would pass 62; c (13)
  // reaches 62 exactly. Counted in bytes, a alone would push c out.
  std::string block = select_for_injection(es, "  core \n", 62);
  EXPECT_EQ(block, "core\n- pinned past the budget [m:p]\n- ééééé [m:a]\n- fits [m:c]");
  EXPECT_EQ(select_for_injection(es, "", 0), "- pinned past the budget [m:p]");
  EXPECT_EQ(select_for_injection({}, "", 100), "");
  EXPECT_EQ(select_for_injection({}, " only core ", 9), "only core");
}

// The core text whole while it fits the budget; else the first lines that
// fit half of it, then the mark on a line of its own; counted in code points.
TEST(CoreForBlock, WholeWhileItFitsElseCutAtALineToHalfTheBudget) {
  const std::string mark(CORE_CUT_MARKER);
  const long long m = static_cast<long long>(mark.size());
  struct Case {
    std::string core;
    long long budget;
    std::string want;
  } cases[] = {
      {"  ab\ncd \n", 5, "ab\ncd"},
      {"", 0, ""},
      {"\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3\xa9"},  // 5 code points, 9 bytes
      {"one\ntwo\n" + std::string(200, 'z'), 2 * (m + 8), "one\ntwo\n" + mark},  // half: 4 + 4 + the mark
      {"one\ntwo\n" + std::string(200, 'z'), 2 * (m + 7), "one\n" + mark},
      {std::string(300, 'y') + "\nx", 2 * m + 10, mark},
  };
  for (const Case& c : cases) EXPECT_EQ(core_for_block(c.core, c.budget), c.want) << c.core << " " << c.budget;
}

TEST(RenderView, OneLinePerEntryInTheGivenOrder) {
  Records es = {entry("a", "first", 0.1), entry("b", "second", 0.9)};
  EXPECT_EQ(render_view(es), "# Memory\n\n- first [m:a]\n- second [m:b]\n");
  EXPECT_EQ(render_view({}), "# Memory\n\n_No current entries._\n");
}

}  // namespace
}  // namespace tamberlow::entry_vault::test
