// Pin, forget and feedback on entries written through the store.
#include "engine/base/files.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

// Rates, pins and forgets entries through the engine, then reads the store back to see what each
// call appended. The fixture's helpers split that work: one gives the merged current entry, or
// null once it is retired, and one gives the raw project log, so comparing its text before and
// after shows that a refusal wrote nothing. The re-stamp test stands outside the fixture and
// builds a git repository, since it needs real files to hash.
class RateTest : public StoreTest {
 protected:
  // Reloads the log on each call, so it sees what the engine has just appended. A retired id and
  // an unknown one both give null, so a null proves retirement only for an id the test stored
  // itself.
  Json current(const std::string& id, const std::string& dir = "") const {
    for (const entry_vault::Record& r :
         entry_vault::current_entries(entry_vault::load_entries(jp(dir.empty() ? mem_dir() : dir)))) {
      if ((*r)["id"] == id) return *r;
    }
    return nullptr;
  }
  // Covers the project log only: a write to the user directory would not show in a
  // before-and-after comparison.
  std::string log() const { return base::read_file(jp(mem_dir())).value_or(""); }
  Json feedback(const Json& id, const Json& verdict) { return engine.feedback("ws", root(), id, verdict); }
};

// Compared as a whole object, so an unexpected extra key in the answer fails the test too.
Json refused(const char* error) { return {{"ok", false}, {"error", error}}; }
Json applied(const char* what) { return {{"ok", true}, {"applied", what}}; }

TEST_F(RateTest, VerdictsAtOnceEachRaiseFromTheLatestSalience) {
  Json e = entry_vault::new_entry("a fact rated by four agents at once", "semantic");
  // Low enough that four raises stay under the cap, which would hide a lost one: with the raise of
  // 0.12 that the case table below implies, 0.1 ends at 0.58.
  e["salience"] = 0.1;
  ASSERT_TRUE(entry_vault::append_entry(jp(mem_dir()), e));
  const std::string id = e["id"].get<std::string>();
  std::vector<std::thread> raters;
  // If feedback read the salience outside the directory's write lock, two threads could both start
  // from 0.1 and both write 0.22.
  for (int i = 0; i < 4; ++i) raters.emplace_back([&] { EXPECT_EQ(feedback(id, "helpful")["ok"], true); });
  for (std::thread& t : raters) t.join();
  // Each raise starts from the one before it: none is lost.
  EXPECT_NEAR(current(id)["salience"].get<double>(), 0.1 + 4 * HELPFUL_BOOST, 1e-9);
}

TEST_F(RateTest, FeedbackChecksTheVerdictThenTheIdThenCurrencyAndWritesNothingOnRefusal) {
  const std::string id = add("a fact");
  const std::string gone = add("a retired fact");
  ASSERT_TRUE(entry_vault::append_invalidation(jp(mem_dir()), gone));
  const std::string before = log();
  // Id and verdict are both bad here; the verdict's refusal wins, which fixes the order of the
  // checks.
  EXPECT_EQ(feedback("no-such-id", "ok"), refused("verdict must be helpful|wrong|stale"));
  EXPECT_EQ(feedback(id, nullptr), refused("verdict must be helpful|wrong|stale"));
  EXPECT_EQ(feedback("no-such-id", "helpful"), refused("unknown id"));
  EXPECT_EQ(feedback("", "helpful"), refused("unknown id"));
  // One character short of the shortest prefix the look-up takes.
  EXPECT_EQ(feedback(id.substr(0, 7), "helpful"), refused("unknown id"));
  EXPECT_EQ(feedback(gone, "stale"), refused("not current"));
  EXPECT_EQ(log(), before);

  // An 8-character prefix, the verdict in capitals with blanks around it.
  EXPECT_EQ(feedback(id.substr(0, 8), " HELPFUL "), applied("reinforced"));
  const std::vector<Json> records = tamberlow::testing::read_json_lines(jp(mem_dir()));
  // The use counted by "helpful" adds no line to this log, so the feedback record is second from
  // the end.
  const Json& rec = records[records.size() - 2];  // the salience record follows it
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // Keys come back in the order they were set, so this pins the record's layout as well as its
  // fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"feedback", "verdict", "at"}));
  EXPECT_EQ(rec["feedback"], id);
  EXPECT_EQ(rec["verdict"], "helpful");
  EXPECT_TRUE(base::parse_iso(rec["at"].get<std::string>()).has_value());
}

TEST_F(RateTest, VerdictsMoveSalienceRetireAndCountAUse) {
  struct Case {
    Json salience;  // null: the entry has none
    const char* verdict;
    double want;
  };
  // 0.95 + 0.12 would be 1.07 and is held at 1.0. An entry without a salience starts from 0.5,
  // giving 0.62 when raised and 0.25 when halved. 0.08 halved is 0.04, lifted to the floor of
  // 0.05.
  for (const Case& c : {Case{0.95, "helpful", 1.0}, Case{nullptr, "helpful", 0.62}, Case{0.08, "stale", 0.05},
                        Case{nullptr, "stale", 0.25}, Case{0.4, "stale", 0.2}}) {
    // new_entry always writes a salience; a stored entry may have none.
    Json e = entry_vault::new_entry("fact rated " + std::string(c.verdict), "semantic");
    if (c.salience.is_null()) {
      e.erase("salience");
    } else {
      e["salience"] = c.salience;
    }
    ASSERT_TRUE(entry_vault::append_entry(jp(mem_dir()), e));
    const std::string id = e["id"].get<std::string>();
    ASSERT_EQ(feedback(id, c.verdict)["ok"], true);
    EXPECT_DOUBLE_EQ(current(id)["salience"].get<double>(), c.want) << c.salience << " " << c.verdict;
  }

  // "wrong" retires, pinned or not, with its reason.
  const std::string pinned = add("a pinned fact", {{"pinned", true}});
  EXPECT_EQ(feedback(pinned, "wrong"), applied("retired"));
  EXPECT_EQ(current(pinned), nullptr);
  // The invalidation is written after the feedback record, so it is the last line.
  const Json last = tamberlow::testing::read_json_lines(jp(mem_dir())).back();
  EXPECT_EQ(last["invalidate"], pinned);
  EXPECT_EQ(last["by"], "feedback:wrong");
}

TEST(RateInARepository, HelpfulClearsStalenessFlagsAndReStampsTheFiles) {
  tamberlow::testing::GitRepo repo;
  repo.write("src/app.py", "print('v1')\n");
  repo.commit("first");
  // Left uncommitted, so the stamp expected below is that of the file on disk, not of the
  // committed one.
  repo.write("src/app.py", "print('v2')\n");
  const std::string dir = entry_vault::project_memory_dir(repo.root());
  const std::string jp = entry_vault::jsonl_path(dir);
  Json e = entry_vault::new_entry("src/app.py prints the version", "semantic");
  e["files"] = Json::array({"src/app.py"});
  e["file_state"] = Json{{"src/app.py", "000000000000"}};
  // Both flags start raised, so finding them false below shows that the verdict cleared them.
  e["code_changed"] = true;
  e["command_missing"] = true;
  ASSERT_TRUE(entry_vault::append_entry(jp, e));
  const std::string id = e["id"].get<std::string>();

  MemoryEngine engine;
  EXPECT_EQ(engine.feedback("ws", repo.root(), id, "helpful"), applied("reinforced"));
  const Json now = *entry_vault::current_entries(entry_vault::load_entries(jp)).front();
  EXPECT_EQ(now["code_changed"], false);
  EXPECT_EQ(now["command_missing"], false);
  EXPECT_EQ(now["file_state"]["src/app.py"], *code_stamps::hash_file(repo.root() + "/src/app.py"));
  // The test never set this field: loading adds it from the uses recorded beside the log.
  EXPECT_EQ(now["use_count"], 1);
}

TEST_F(RateTest, PinAndForgetTakeWholeIdsOnly) {
  const std::string id = add("a fact to pin");
  const std::string user = add("a user fact", Json::object(), user_dir());
  const std::string before = log();
  // Feedback would take the 8-character prefix, but pin and forget match whole ids. 5 and null are
  // not text, so they are refused before any log is searched.
  for (const Json& bad : {Json(id.substr(0, 8)), Json(""), Json("missing"), Json(5), Json(nullptr)}) {
    EXPECT_EQ(engine.pin("ws", root(), bad), Json({{"ok", false}, {"error", "unknown id"}})) << bad.dump();
    EXPECT_FALSE(engine.forget("ws", root(), bad)) << bad.dump();
  }
  EXPECT_EQ(log(), before);

  EXPECT_EQ(engine.pin("ws", root(), id), Json({{"ok", true}}));
  EXPECT_EQ(current(id)["pinned"], true);
  // Unpinning appends another pin record, and the later one wins when the log is read.
  EXPECT_EQ(engine.pin("ws", root(), id, false), Json({{"ok", true}}));
  EXPECT_EQ(current(id)["pinned"], false);
  // The caller names no directory: the id is looked up, and the pin must land in the log that
  // holds it.
  EXPECT_EQ(engine.pin("ws", root(), user), Json({{"ok", true}}));
  EXPECT_EQ(current(user, user_dir())["pinned"], true);

  EXPECT_TRUE(engine.forget("ws", root(), id));
  EXPECT_EQ(current(id), nullptr);
  EXPECT_TRUE(engine.forget("ws", root(), id));  // again: another invalidation, as the store answers
  // A retired entry is not pinned: the pin would change nothing anyone reads.
  const std::string before_pin = log();
  EXPECT_EQ(engine.pin("ws", root(), id), Json({{"ok", false}, {"error", "not current"}}));
  EXPECT_EQ(log(), before_pin);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
