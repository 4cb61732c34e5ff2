/*
 * Checks the windowing functions on literal input, comparing whole strings or window lengths in
 * code points. The expected numbers rest on a window width of 3500, a cutback floor of 2975 and a
 * maximum of 18 windows, so a change to those settings means reworking the cases. Heads are tested
 * both on the output of cut_windows and on windows written by hand.
 */
#include "engine/hooks/recall_daemon/extract/windowing.h"

#include "engine/base/text.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_daemon {
namespace {

std::vector<std::size_t> lengths(const std::vector<std::string>& ws) {
  std::vector<std::size_t> out;
  for (const auto& w : ws) out.push_back(base::cp_len(w));
  return out;
}

// lf must be below n. As a zero-based index it is also the length of the text before the line
// feed, hence the expected first window when the cut falls there.
std::string with_lf_at(std::size_t n, std::size_t lf) {
  std::string s(n, 'a');
  s[lf] = '\n';
  return s;
}

TEST(GoalLine, CollapsesWhiteSpaceAndCutsAt900CodePoints) {
  EXPECT_EQ(goal_line("  fix\tthe\n\nbuild  "), "[task] The agent in this session is working on: fix the build\n");
  EXPECT_EQ(goal_line(" \n\t"), "");
  std::string goal;
  // Collapsing leaves 100 words of nine letters and 99 blanks, 999 code points, so the cut at 900
  // still takes effect.
  for (int i = 0; i < 100; ++i) goal += "ééééééééé\n";  // 1,000 code points over 100 lines
  std::string line = goal_line(goal);
  std::string body = line.substr(std::string("[task] The agent in this session is working on: ").size());
  EXPECT_EQ(base::cp_len(body), 901u);  // 900 + "\n"
  EXPECT_EQ(body.find('\n'), body.size() - 1);
}

TEST(GoalLine, AddedOnlyToANonEmptyTranscriptWithoutATaskLine) {
  EXPECT_EQ(with_goal_line("", "goal"), "");
  EXPECT_EQ(with_goal_line("hi", "   "), "hi");
  EXPECT_EQ(with_goal_line("  \n[task] old\nhi", "goal"), "  \n[task] old\nhi");
  EXPECT_EQ(with_goal_line("hi", "goal"), "[task] The agent in this session is working on: goal\nhi");
}

TEST(Dates, LongAndShortFormsInTheTimesOwnZone) {
  auto t = base::parse_iso("2026-12-03T10:00:00+00:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(long_date(*t), "Thursday, December 03, 2026");
  EXPECT_EQ(short_date(*t), "December 03, 2026");
  // 23:30 at -05:00 is already the 4th in UTC; the day stays the 3rd.
  auto local = base::parse_iso("2026-12-03T23:30:00-05:00");
  EXPECT_EQ(long_date(*local), "Thursday, December 03, 2026");
  auto naive = base::parse_iso("2024-02-29T23:59:59");
  EXPECT_EQ(long_date(*naive), "Thursday, February 29, 2024");
  auto old = base::parse_iso("1969-12-31T12:00:00");
  // Day -1 counted from 1970-01-01: (-1 + 3) % 7 is 2, Wednesday.
  EXPECT_EQ(long_date(*old), "Wednesday, December 31, 1969");
}

TEST(Dates, HeaderText) {
  auto t = base::parse_iso("2026-01-05T08:00:00+00:00");
  EXPECT_EQ(extraction_header(*t),
            "The conversation below took place on Monday, January 05, 2026. Write every time reference as an "
            "ABSOLUTE date computed from that day (\"on January 05, 2026\" for something that happened that day, "
            "\"on May 14\" for \"last Sunday\") \u2014 never keep relative words like yesterday/last week/next "
            "month.\n\n");
}

TEST(Windows, CutsByCodePointsAndLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::size_t> want;
  };
  // The line feeds at 2974 and 2975 test both sides of the floor. The first lies too early, so the
  // window runs to its full 3500; the second is taken, leaving 3501 - 2975 = 526 code points that
  // begin with the line feed.
  std::vector<Case> cases = {
      {std::string(3500, 'a'), {3500}},
      {std::string(7001, 'a'), {3500, 3500, 1}},
      {with_lf_at(3501, 3000), {3000, 501}},
      {with_lf_at(3501, 2974), {3500, 1}},
      {with_lf_at(3501, 2975), {2975, 526}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto ws = cut_windows(c.text);
    EXPECT_EQ(lengths(ws), c.want) << c.text.size();
    std::string joined;
    for (const auto& w : ws) joined += w;
    // Joining gives the text back only while there are no more windows than the maximum, as in
    // these cases.
    EXPECT_EQ(joined, c.text);
  }
  auto ws = cut_windows(with_lf_at(3501, 3000));
  EXPECT_EQ(ws[1][0], '\n');
  // Code points, not bytes: 3,500 two-byte letters are one window.
  std::string wide;
  for (int i = 0; i < 3501; ++i) wide += "é";
  EXPECT_EQ(lengths(cut_windows(wide)), (std::vector<std::size_t>{3500, 1}));
}

TEST(Windows, KeepsTheLast18AndWithThemLosesTheTaskLine) {
  // The task line is 12 code points long, so the whole text is exactly 19 * 3500 and makes 19 full
  // windows. The first one, which holds the task line, is dropped.
  std::string text = "[task] goal\n" + std::string(19 * 3500 - 12, 'x');
  auto ws = cut_windows(text);
  ASSERT_EQ(ws.size(), 18u);
  EXPECT_EQ(ws[0][0], 'x');
  auto headed = add_heads(ws);
  EXPECT_EQ(headed, ws);  // no task line, no step seen: no heads
}

TEST(Heads, TaskLineAndLastStepCarryOver) {
  std::vector<std::string> ws = {"[task] build it\n[step 3] a\n[step 07] b", "\nplain", "\nmore", "  [step 9] own"};
  auto h = add_heads(ws);
  EXPECT_EQ(h[0], ws[0]);
  EXPECT_EQ(h[1], "[task] build it\n[step 07 cont.] \nplain");
  // The previous window's final text includes its head, so step 07 carries on.
  EXPECT_EQ(h[2], "[task] build it\n[step 07 cont.] \nmore");
  // A window's own step marker is recognised behind leading blanks and suppresses the carried one,
  // while the task line is still added and the blanks stay.
  EXPECT_EQ(h[3], "[task] build it\n  [step 9] own");
  EXPECT_EQ(add_heads({"only"}), std::vector<std::string>{"only"});
  EXPECT_EQ(add_heads({"no task", "[task] x"}), (std::vector<std::string>{"no task", "[task] x"}));
}

TEST(LineKeys, TextAfterTheFirstColonNormalised) {
  // Lines also end at U+2028 and at the vertical tab, which leaves a lone ":" whose empty key is
  // dropped. In "a: b: C" only the first colon separates; normalising removes the second.
  auto keys = transcript_line_keys("user: Use PNPM, not npm!\r\n\n  \nplain line\u2028a: b: C\x0b:\n");
  EXPECT_EQ(keys, (std::set<std::string>{"use pnpm not npm", "plain line", "b c"}));
}

}  // namespace
}  // namespace tamberlow::recall_daemon
