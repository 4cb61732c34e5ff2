/*
 * Pins the daemon's small yes-or-no helpers at their boundaries: the age up to which a timestamp
 * counts as live, the switch files that turn capture off, and the texts and entries that each
 * recogniser accepts. The time tests run on a fake clock started at kNow, so ages are exact, and
 * the capture test changes its switch files between calls to show that each call reads them anew.
 */
#include "engine/hooks/recall_daemon/common/predicates.h"

#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_daemon {
namespace {

// 2025-03-01T10:00:00+00:00
constexpr double kNow = 1740823200.0;

std::string iso_at(double unix_seconds) { return base::iso_from_unix(unix_seconds, false); }

TEST(LiveRecent, CountsTimesWithinTheGap) {
  tamberlow::testing::FakeClock clock(kNow);
  EXPECT_TRUE(_live_recent(iso_at(kNow - 44 * 60)));
  EXPECT_FALSE(_live_recent(iso_at(kNow - 46 * 60)));
  // The limit is 2700 seconds (45 minutes) and inclusive: an age of 2700 passes and 2701 fails.
  EXPECT_TRUE(_live_recent(iso_at(kNow - 2700)));
  EXPECT_FALSE(_live_recent(iso_at(kNow - 2701)));
  EXPECT_TRUE(_live_recent(iso_at(kNow + 3600)));  // the future is within the gap

  // Each spelling must read as 10:00 UTC, with a missing offset taken as UTC. The fractional one
  // fits both checks too: its age is 2699.75 at the first clock setting and 2700.75 at the second.
  for (const char* same : {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00",
                           "2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00.250000Z"}) {
    clock.set(kNow + 2700);
    EXPECT_TRUE(_live_recent(same)) << same;
    clock.set(kNow + 2701);
    EXPECT_FALSE(_live_recent(same)) << same;
  }
  clock.set(kNow - 9 * 3600 - 1800);  // 00:30, so midnight is recent
  EXPECT_TRUE(_live_recent("2025-03-01"));

  // Null, empty, unparsable and non-string values answer false instead of throwing.
  for (const base::Json& bad : {base::Json(nullptr), base::Json(""), base::Json("yesterday"), base::Json(5)}) {
    EXPECT_FALSE(_live_recent(bad)) << bad.dump();
  }
}

TEST(Monotonic, IsBasesMonotonicClock) {
  tamberlow::testing::FakeClock clock(kNow);
  const double t0 = _monotonic();
  clock.advance(2.5);
  EXPECT_DOUBLE_EQ(_monotonic() - t0, 2.5);
}

class LiveCapture : public testing::SwitchFilesTest {};

TEST_F(LiveCapture, FollowsTheModeAndDisabledFiles) {
  EXPECT_TRUE(_live_capture_on());
  write_switch("memory-extraction-mode", "Off\n");
  EXPECT_FALSE(_live_capture_on());
  write_switch("memory-extraction-mode", "agent");
  EXPECT_TRUE(_live_capture_on());
  write_switch("memory-extraction-mode", "o\xff" "f");  // unreadable as text: capture stays on
  EXPECT_TRUE(_live_capture_on());
  // An empty file is enough, since its existence counts and not its text.
  write_switch("memory-disabled", "");
  EXPECT_FALSE(_live_capture_on());

  tamberlow::testing::EnvGuard env;  // only the file counts here
  // _memory_disabled answers true with this variable set, so capture must not be decided through
  // it.
  env.set("TAMBERLOW_MEMORY_DISABLED", "1");
  remove_switch("memory-disabled");
  write_switch("memory-extraction-mode", "local");
  EXPECT_TRUE(_live_capture_on());
}

TEST(ScaffoldNote, RecognisesThrowawayScripts) {
  // Naming a root cause turns the first row's text false in the second, and the .pyc row shows
  // that .py must end the name.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Created /tmp/repro.py to check the crash", true},
      {"Created /tmp/repro.py to check the crash; the root cause was a stale cache", false},
      {"Session summary: wrote a debug script", false},
      {"  SESSION SUMMARY wrote a debug script", false},
      {"added debug_parser.py", true},
      {"added debug_parser.pyc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_scaffold_note(c.text), c.want) << c.text;
}

TEST(CurrentStateQuery, AsksAboutTheLatestState) {
  EXPECT_TRUE(is_current_state_query("What is the current state of auth.py?"));
  EXPECT_TRUE(is_current_state_query("is the test still failing"));
  EXPECT_FALSE(is_current_state_query("How did we implement auth?"));
  EXPECT_FALSE(is_current_state_query(""));
}

TEST(SessionSummaryEntry, BySubjectOrTag) {
  using base::Json;
  // The subject prefix is case-sensitive, a tag must match whole, and null or absent fields answer
  // false.
  struct Case {
    Json entry;
    bool want;
  } cases[] = {
      {Json{{"subject", "session:ws1:2025-03-01"}}, true},
      {Json{{"tags", {"x", "session-summary"}}}, true},
      {Json{{"subject", "Session:ws1"}}, false},
      {Json{{"tags", {"session-summary-old"}}}, false},
      {Json{{"subject", nullptr}, {"tags", nullptr}}, false},
      {Json::object(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_session_summary_entry(c.entry), c.want) << c.entry.dump();
}

}  // namespace
}  // namespace tamberlow::recall_daemon
