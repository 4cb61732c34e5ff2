// Usage statistics over entries and uses dated from a fixed "now".
#include "engine/base/files.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ev = entry_vault;

// 2026-03-10T12:00:00+00:00
constexpr double kStatsNow = 1773144000.0;

// The clock is fixed for the whole test, so "today" is 2026-03-10 whatever the real date. Tests
// build entries with `on` and use lines with `use_line` and `append_uses`, then compare the record
// that `stats` returns.
class StatsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::set_clock_for_test([] { return kStatsNow; });
  }
  void TearDown() override {
    // A null clock ends the override; without this the fixed time would outlive the fixture and
    // reach later tests in the same process.
    base::set_clock_for_test(nullptr);
    StoreTest::TearDown();
  }
  Json stats(long long days = 30) { return engine.stats(root(), days); }
  // An entry created on `day` ("YYYY-MM-DD").
  std::string on(const std::string& day, const Json& extra = Json::object(), const std::string& dir = "") {
    Json e = extra;
    // Set after the copy, so this date wins over a "created_at" given in `extra`.
    e["created_at"] = day + "T08:00:00+00:00";
    return add("made on " + day, e, dir);
  }
  static std::string use_line(const std::string& id, const std::string& day) {
    // The id and day are spliced in unescaped, so they must hold no quote or backslash. The
    // closing newline lets calls be joined with + into one log.
    return "{\"use\": \"" + id + "\", \"at\": \"" + day + "T09:00:00+00:00\"}\n";
  }
  void append_uses(const std::string& dir, const std::string& text) {
    const std::string path = ev::uses_path(jp(dir));
    // Rewrites the whole log with the text added, a missing log counting as empty. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_TRUE(base::atomic_write(path, base::read_file(path).value_or("") + text));
  }
};

TEST_F(StatsTest, TheWindowEndsTodayOldestFirstAndIsBounded) {
  Json one = stats(1)["days"];
  EXPECT_EQ(one, Json::parse(R"([{"d": "2026-03-10", "created": 0, "recalled": 0}])"));
  // Zero and negative windows give an empty list, not an error.
  EXPECT_EQ(stats(0)["days"], Json::array());
  EXPECT_EQ(stats(-3)["days"], Json::array());
  Json three = stats(3)["days"];
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["d"], "2026-03-08");
  EXPECT_EQ(three[2]["d"], "2026-03-10");
  Json huge = stats(1000000000)["days"];
  // The window includes today, so a front 3,659 days back means 3,660 days in the list.
  ASSERT_EQ(huge.size(), static_cast<std::size_t>(STATS_MAX_DAYS));
  EXPECT_EQ(huge.back()["d"], "2026-03-10");
  EXPECT_EQ(huge.front()["d"], "2016-03-03");  // 3,659 days before
}

TEST_F(StatsTest, AnEmptyRootCountsNothing) {
  Json s = stats();
  EXPECT_EQ(s["memories"], 0);
  EXPECT_EQ(s["byType"], Json::object());
  EXPECT_EQ(s["pinned"], 0);
  EXPECT_EQ(s["recalls"], 0);
  // With no entries the share would divide by zero; 0 is expected instead.
  EXPECT_EQ(s["utilization"], 0);
  ASSERT_EQ(s["days"].size(), 30u);
  for (const Json& d : s["days"]) {
    EXPECT_EQ(d["created"], 0);
    EXPECT_EQ(d["recalled"], 0);
  }
  // Keys in the record's order.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so it also requires that Json iterates its keys as they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"memories", "byType", "pinned", "recalls", "utilization", "days"}));
}

TEST_F(StatsTest, CountsCurrentEntriesOfBothDirectoriesAndEveryUse) {
  const std::string a = on("2026-03-10", Json{{"type", "procedural"}});
  // An empty type is counted as "semantic", which with the untyped user entry makes the 2 expected
  // below.
  const std::string b = on("2026-03-09", Json{{"type", ""}});
  on("2026-01-01", Json{{"type", "entity"}});  // before the window: totals only
  const std::string old = on("2026-03-10", Json{{"type", "episodic"}});
  // Superseding `old` takes it out of the totals and out of the created count of its day.
  const std::string newer = on("2026-03-10", Json{{"type", "episodic"}, {"supersedes", old}});
  const std::string retired = on("2026-03-10", Json{{"type", "entity"}});
  ASSERT_TRUE(ev::append_invalidation(jp(mem_dir()), retired));
  ASSERT_TRUE(ev::append_pin(jp(mem_dir()), a));
  const std::string mine = on("2026-03-09", Json{{"type", "user-kind"}}, user_dir());
  on("2026-03-09", Json{}, user_dir());  // "semantic" from new_entry

  // The log mixes in a line cut off inside its JSON, an object with no "use", a blank line and an
  // unknown id. Each must be skipped without losing the valid lines after it.
  append_uses(mem_dir(), use_line(a, "2026-03-10") + use_line(a, "2026-03-09") + use_line(b, "2026-02-01") +
                             "{\"use\": \"torn\n" + "{\"not_a_use\": 1}\n\n" + use_line(retired, "2026-03-10") +
                             use_line("no-such-entry", "2026-03-10"));
  // A use line names an entry of its own folder's log: `newer` is none of
  // the user directory's.
  append_uses(user_dir(), use_line(mine, "2026-03-08") + use_line(newer, "2026-03-08"));

  Json s = stats(3);
  EXPECT_EQ(s["memories"], 6);  // a, b, the entity, newer; two in the user directory
  EXPECT_EQ(s["byType"], Json::parse(R"({"procedural": 1, "semantic": 2, "entity": 1, "episodic": 1, "user-kind": 1})"));
  EXPECT_EQ(s["pinned"], 1);
  // Two uses of a, one each of b, `retired` and mine.
  EXPECT_EQ(s["recalls"], 5);  // every use line of an entry, whatever its day, a retired one's too
  EXPECT_EQ(s["utilization"], 50);  // a, b and mine of 6 were used
  // The 10th counts a and `newer` as created, but not `old` or `retired`; its two recalls are a
  // and `retired`. The use of b on 2026-02-01 falls outside the three days.
  EXPECT_EQ(s["days"], Json::parse(R"([{"d": "2026-03-08", "created": 0, "recalled": 1},
                                        {"d": "2026-03-09", "created": 3, "recalled": 1},
                                        {"d": "2026-03-10", "created": 2, "recalled": 2}])"));
}

TEST_F(StatsTest, UtilizationRoundsHalvesToEven) {
  struct Case {
    int used, of;
    long long want;
  };
  // 1 of 8 is 12.5 and goes down to 12, while 3 of 8 is 37.5 and goes up to 38; rounding halves up
  // would give 13 for the first.
  for (const Case& c : {Case{1, 8, 12}, Case{3, 8, 38}, Case{1, 3, 33}, Case{0, 2, 0}, Case{2, 2, 100}}) {
    tamberlow::testing::TempDir project;  // a project of its own per case
    const std::string dir = ev::project_memory_dir(project.path());
    std::string uses;
    for (int i = 0; i < c.of; ++i) {
      const std::string id = on("2026-03-10", Json::object(), dir);
      if (i < c.used) uses += use_line(id, "2026-03-10");
    }
    append_uses(dir, uses);
    // Asks the engine directly because the fixture's `stats` is tied to root(). The user directory
    // stays empty here, so `of` is the whole denominator.
    EXPECT_EQ(engine.stats(project.path(), 30)["utilization"], c.want) << c.used << " of " << c.of;
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
