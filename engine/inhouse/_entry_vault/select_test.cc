#include "engine/inhouse/_entry_vault/test_support.h"

#include "engine/base/reply_room.h"
#include "engine/base/text.h"

#include <fmt/format.h>

#include <algorithm>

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

// Within a reply's room the pinned lines that fit go in, in order, the
// ones that do not are counted, and the text never passes the room.
TEST(SelectForInjection, WithinARoomPinnedLinesThatDoNotFitAreCounted) {
  Records es = {
      entry("p1", "first pinned rule", 0.9, true),
      entry("p2", std::string(200, 'w'), 0.8, true),
      entry("p3", "third \"pinned\" rule", 0.7, true),
      entry("u", "unpinned note", 0.6),
  };
  const std::string whole = select_for_injection(es, "core", 100000);
  EXPECT_EQ(select_within_room(es, "core", 100000, {}, base::ReplyRoom::kUnbounded).text, whole);
  // The quotes, the core and the lines of p1 and p3 with their breaks.
  const std::size_t room = 2 + base::kept_string_size("core") + base::kept_string_size("- first pinned rule [m:p1]") +
                           base::kept_string_size("- third \"pinned\" rule [m:p3]");
  const Selection got = select_within_room(es, "core", 100000, {}, room);
  EXPECT_EQ(got.text, "core\n- first pinned rule [m:p1]\n- third \"pinned\" rule [m:p3]");
  EXPECT_EQ(got.pinned_left_out, 1u);
  EXPECT_LE(base::kept_string_size(got.text), room);
  EXPECT_EQ(select_within_room(es, "core", 100000, {}, 0).text, "core");
  EXPECT_EQ(select_within_room(es, "core", 100000, {}, 0).pinned_left_out, 3u);
}

// The core text whole while it fits the budget (never less than
// CORE_HEAD_MIN); else as many of its first lines as fit with the mark on a
// line of its own after them; counted in code points.
TEST(CoreForBlock, WholeWhileItFitsElseItsFirstLinesThatFitWithTheMark) {
  const std::string mark(CORE_CUT_MARKER);
  // n lines of 8 code points each, 9 with the line break between two.
  auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("{}line {:03}", i ? "\n" : "", i);
    return out;
  };
  // At the default budget 160 lines (1,439) and the mark with its break
  // (55) fit; at the least room of 300, 27 lines (242).
  const std::string long_line(400, 'y');
  const std::string e300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    std::string core;
    long long budget;
    std::string want;
  } cases[] = {
      {"  ab\ncd \n", 5, "ab\ncd"},
      {"", 0, ""},
      {lines(166), DEFAULT_BUDGET, lines(166)},                                  // 1,493: just under
      {lines(167), DEFAULT_BUDGET, lines(160) + "\n" + mark},                    // 1,502: just over
      {lines(999), DEFAULT_BUDGET, lines(160) + "\n" + mark},                    // far over
      {lines(20), 0, lines(20)},                                                 // a budget of 0 still
      {lines(999), 0, lines(27) + "\n" + mark},                                  // carries the head
      {lines(999), -5, lines(27) + "\n" + mark},
      {long_line + "\nx", 0, std::string(245, 'y') + "\n" + mark},              // a first line too long
      {e300, 0, e300},                                                           // 300 code points, 600 bytes
  };
  for (const Case& c : cases) {
    const std::string got = core_for_block(c.core, c.budget);
    EXPECT_EQ(got, c.want) << c.core.size() << " bytes at " << c.budget;
    EXPECT_LE(static_cast<long long>(base::cp_len(got)), std::max(c.budget, CORE_HEAD_MIN));
  }
}

TEST(RenderView, OneLinePerEntryInTheGivenOrder) {
  Records es = {entry("a", "first", 0.1), entry("b", "second", 0.9)};
  EXPECT_EQ(render_view(es), "# Memory\n\n- first [m:a]\n- second [m:b]\n");
  EXPECT_EQ(render_view({}), "# Memory\n\n_No current entries._\n");
}

}  // namespace
}  // namespace tamberlow::entry_vault::test
