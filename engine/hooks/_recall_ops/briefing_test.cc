// The briefing over real logs in a temporary folder, through a fake engine
// that counts what the tool asks of it.
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/fake_engine.h"
#include "engine/hooks/_scoring/scoring.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_ops::testing {
namespace {

const std::string kPinned = "## Always-true rules (pinned)";
const std::string kWarnings = "## Active warnings \u2014 do NOT repeat these";
const std::string kRecent = "## Recent (last 14 days, most important first)";

// The line the briefing shows for an entry of the fake's log.
std::string line_of(FakeEngine& engine, const std::string& id) {
  for (const Entry& e : engine._load_all("", "project").entries) {
    if ((*e)["id"] == id) return scoring::fmt_retrieval_entry(*e, scoring::_now_dt());
  }
  return "";
}

// An old, unpinned fact that no section lists.
Json old_fact() { return {{"created_at", days_ago(40)}, {"valid_from", days_ago(40)}}; }

TEST(Briefing, NothingToShowLogsNothing) {
  FakeEngine engine;
  engine.add("an old fact", old_fact());
  EXPECT_EQ(briefing(engine, "w", "/p"), Json({{"block", ""}, {"n", 0}}));
  EXPECT_EQ(engine.calls["_record_uses"] + engine.calls["_record_injected"], 0);

  engine.core = "  Build with make.\n\n";
  EXPECT_EQ(briefing(engine, "w", "/p"), Json({{"block", "Build with make."}, {"n", 0}}));
  EXPECT_EQ(engine.calls["_record_uses"] + engine.calls["_record_injected"], 0);
}

TEST(Briefing, SectionsInOrderEachEntryOnceAndTheLogsFollowTheBlock) {
  FakeEngine engine;
  engine.core = "Core rules.";
  const std::string rule = engine.add("Always run the linter", {{"pinned", true}, {"salience", 0.2}});
  const std::string pinned_avoid = engine.add("Never force-push main", {{"pinned", true}, {"polarity", "avoid"}});
  std::vector<std::string> warnings;
  for (int i = 0; i < 11; ++i) {
    // Saliences 0.9 down to 0.4, then 0.35, then four at 0.3 in log order:
    // the last of them is the 11th.
    const double salience = i < 6 ? 0.9 - 0.1 * i : i == 6 ? 0.35 : 0.3;
    warnings.push_back(engine.add("Do not edit generated file " + std::to_string(i),
                                  {{"polarity", "avoid"}, {"salience", salience}}));
  }
  // Recent facts: by salience, then the later creation first; one without
  // created_at never shows; an old one neither.
  const std::string recent_low = engine.add("Recent low", {{"salience", 0.3}, {"created_at", days_ago(1)}});
  const std::string recent_older = engine.add("Recent older", {{"salience", 0.8}, {"created_at", days_ago(3)}});
  const std::string recent_newer = engine.add("Recent newer", {{"salience", 0.8}, {"created_at", days_ago(2)}});
  engine.add("Undated fact", {{"salience", 1.0}, {"created_at", nullptr}});
  engine.add("Old fact", old_fact());

  const LoadedEntries loaded = engine._load_all("", "project");
  const std::vector<Entry> before(loaded.entries.begin(), loaded.entries.end());
  std::vector<std::string> dumps;
  for (const Entry& e : before) dumps.push_back(e->dump());

  const Json reply = briefing(engine, "w1", "/p");
  // The 11th warning is not shown as a warning; created just now, it is a
  // recent fact, after the 0.8 pair and before the older 0.3 one.
  std::vector<std::string> want_ids = {rule, pinned_avoid};
  for (int i = 0; i < 10; ++i) want_ids.push_back(warnings[i]);
  const std::vector<std::string> recent_ids = {recent_newer, recent_older, warnings[10], recent_low};
  want_ids.insert(want_ids.end(), recent_ids.begin(), recent_ids.end());

  std::string want = "Core rules.\n\n" + kPinned + "\n" + line_of(engine, rule) + "\n" + line_of(engine, pinned_avoid) +
                     "\n\n" + kWarnings;
  for (int i = 0; i < 10; ++i) want += "\n" + line_of(engine, warnings[i]);
  want += "\n\n" + kRecent;
  for (const std::string& id : recent_ids) want += "\n" + line_of(engine, id);
  EXPECT_EQ(reply["block"], want);
  EXPECT_EQ(reply["n"], want_ids.size());

  std::vector<Json> want_json(want_ids.begin(), want_ids.end());
  ASSERT_EQ(engine.uses.size(), 1u);
  EXPECT_EQ(engine.uses[0], want_json);
  ASSERT_EQ(engine.injected.size(), 1u);
  EXPECT_EQ(engine.injected[0], want_json);
  // The cached entries the tool read are as they were.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i]->dump(), dumps[i]);
}

TEST(Briefing, TheBudgetCountsCodePointsAndASectionStopsAtItsFirstMisfit) {
  FakeEngine engine;
  engine.add("A pinned rule " + std::string(200, 'x'), {{"pinned", true}});
  const std::string warning = engine.add("rm -rf build", {{"polarity", "avoid"}, {"created_at", days_ago(30)}});
  const std::string fact = engine.add("Short fact", {{"created_at", days_ago(1)}});
  const long long warning_len = static_cast<long long>(base::cp_len(line_of(engine, warning)));
  const long long fact_len = static_cast<long long>(base::cp_len(line_of(engine, fact)));
  ASSERT_GT(line_of(engine, warning).size(), static_cast<std::size_t>(warning_len));  // "⚠️" is two code points

  struct Case {
    long long budget;
    std::string block;
  } cases[] = {
      // The pinned line never fits; the warning does exactly (bytes would not).
      {warning_len, kWarnings + "\n" + line_of(engine, warning)},
      // The warning misses by one; the later, shorter fact still goes in.
      {warning_len - 1, kRecent + "\n" + line_of(engine, fact)},
      // The fact fits after the warning and its newline.
      {warning_len + 1 + fact_len, kWarnings + "\n" + line_of(engine, warning) + "\n\n" + kRecent + "\n" + line_of(engine, fact)},
  };
  for (const Case& c : cases) {
    BriefingOptions opts;
    opts.budget = c.budget;
    EXPECT_EQ(briefing(engine, "w", "/p", opts)["block"], c.block) << c.budget;
  }

  // The core text counts untrimmed; over the budget it stands alone.
  engine.core = std::string(30, ' ') + "Core." + std::string(3000, ' ');
  EXPECT_EQ(briefing(engine, "w", "/p"), Json({{"block", "Core."}, {"n", 0}}));
  // A budget of 0 is the default budget: with a short core all three fit.
  engine.core = "Core.";
  BriefingOptions zero;
  zero.budget = 0;
  EXPECT_EQ(briefing(engine, "w", "/p", zero)["n"], 3);
}

// A salience that is no number is read as the default: the entry is briefed
// like any other, and the rest of the briefing is not lost to it.
TEST(Briefing, ASalienceThatIsNoNumberIsReadAsTheDefault) {
  FakeEngine engine;
  engine.add("Pinned, never ranked", {{"pinned", true}, {"salience", "high"}});
  EXPECT_EQ(briefing(engine, "w", "/p")["n"], 1);
  engine.add("A warning", {{"polarity", "avoid"}, {"salience", "high"}});
  const Json brief = briefing(engine, "w", "/p");
  EXPECT_EQ(brief["n"], 2) << brief.dump();
  EXPECT_NE(brief["block"].get<std::string>().find("A warning"), std::string::npos) << brief.dump();
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
