// Subject history over real logs: how subjects are matched, how the asked
// subject is quoted, and the versions' order, windows and current marks.
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/fake_engine.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_ops::testing {
namespace {

Json history(FakeEngine& engine, const Json& subject) { return subject_history(engine, "w", engine.root(), subject); }

TEST(SubjectHistory, SubjectsMatchTrimmedAndCaseFoldedAndAreShownAsAsked) {
  FakeEngine engine;
  // Trimmed and folded, this subject becomes "strasse", the key that "STRASSE" and "  strasse\t"
  // also reach.
  const std::string street = engine.add("The office is on Hauptstra\u00dfe", {{"subject", " Stra\u00dfe "}});
  engine.add("Bob prefers tabs", {{"subject", "Bob's editor"}});
  // The no-break space sits inside the subject, so trimming leaves it, and the asked form must
  // contain it too.
  engine.add("No-break", {{"subject", "a\u00a0b"}});
  engine.add("No subject");

  struct Case {
    Json asked;
    std::string heading;  // "" for no match
  };
  // Headings quote the subject as asked: outer blanks stay, a tab and a no-break space are
  // escaped, and an apostrophe inside switches the quotes to double ones.
  const Case cases[] = {
      {"STRASSE", "## Evolution of 'STRASSE'"},
      {"  strasse\t", "## Evolution of '  strasse\\t'"},
      {"bob's EDITOR", "## Evolution of \"bob's EDITOR\""},
      {"A\u00a0B", "## Evolution of 'A\\xa0B'"},
      {"street", ""},
  };
  for (const Case& c : cases) {
    const Json reply = history(engine, c.asked);
    // "street" is the one case without a match, so its text can be written out in the expected
    // reply.
    if (c.heading.empty()) {
      EXPECT_EQ(reply, Json({{"block", "(no entries with subject 'street')"}, {"n", 0}, {"entries", Json::array()}}));
      continue;
    }
    EXPECT_EQ(reply["n"], 1) << c.asked;
    EXPECT_EQ(base::split_lf(reply["block"].get<std::string>())[0], c.heading);
  }
  EXPECT_EQ(history(engine, "STRASSE")["entries"][0]["id"], street);
  // Each of these has an empty key: null reads as empty text and blanks are trimmed away.
  // subject_history returns the error before it looks at any directory.
  for (const Json& blank : {Json(""), Json("  \t"), Json(nullptr)}) {
    EXPECT_EQ(history(engine, blank), Json({{"error", "empty subject"}})) << blank;
  }
}

TEST(SubjectHistory, EveryVersionInTheOrderItBecameValid) {
  FakeEngine engine;
  const std::string v1 = engine.add("DB on host a", {{"subject", "db-host"}, {"valid_from", "2025-01-01T00:00:00+00:00"}});
  // No valid_to is given for v1; its window closes because this entry supersedes it, on
  // 2025-02-01.
  const std::string v2 = engine.add("DB on host b", {{"subject", "db-host"}, {"valid_from", "2025-02-01T00:00:00+00:00"},
                                                     {"supersedes", v1}, {"created_at", "2025-02-01T00:00:00+00:00"}});
  // The upper-case subject still folds to the same key, and the padded text is expected trimmed in
  // the block.
  const std::string v3 = engine.add("  DB on host c ", {{"subject", "DB-HOST"}, {"valid_from", "2025-03-01T00:00:00+00:00"},
                                                        {"supersedes", v2}, {"created_at", "2025-03-01T00:00:00+00:00"}});
  // Without valid_from: sorted by its creation, shown without a start.
  const std::string early = engine.add("DB notes", {{"subject", "db-host"}, {"valid_from", nullptr},
                                                    {"created_at", "2024-12-01T00:00:00+00:00"}});
  // A second current version in the user directory.
  const std::string user = engine.add_to(engine.user_dir(), "My DB is local",
                                         {{"subject", "db-host"}, {"valid_from", "2025-04-01T00:00:00+00:00"}});

  const Json reply = history(engine, "db-host");
  EXPECT_EQ(reply["n"], 5);
  const std::vector<std::string> lines = base::split_lf(reply["block"].get<std::string>());
  // One heading and five versions. ASSERT, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "## Evolution of 'db-host'");
  EXPECT_EQ(lines[1], "\u25b8 [ \u2192 now] DB notes [m:" + early + "]  \u2190 CURRENT");
  // Times are cut to their first 10 characters, which leaves the date.
  EXPECT_EQ(lines[2], "\u25b8 [2025-01-01 \u2192 2025-02-01] DB on host a [m:" + v1 + "]");
  EXPECT_EQ(lines[3], "\u25b8 [2025-02-01 \u2192 2025-03-01] DB on host b [m:" + v2 + "]");
  EXPECT_EQ(lines[4], "\u25b8 [2025-03-01 \u2192 now] DB on host c [m:" + v3 + "]  \u2190 CURRENT");
  EXPECT_EQ(lines[5], "\u25b8 [2025-04-01 \u2192 now] My DB is local [m:" + user + "]  \u2190 CURRENT");

  const std::vector<std::string> order = {early, v1, v2, v3, user};
  ASSERT_EQ(reply["entries"].size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(reply["entries"][i]["id"], order[i]);
    // Keys that start with an underscore must not reach the caller.
    for (const auto& [k, _] : reply["entries"][i].items()) EXPECT_FALSE(k.starts_with('_')) << k;
  }
}

TEST(SubjectHistory, AnOnlyVersionInvalidatedHasNoCurrentLine) {
  FakeEngine engine;
  const std::string id = engine.add("Use tox", {{"subject", "runner"}});
  // The retirement is appended directly, with no successor, so its `at` is the only source for the
  // end of the window.
  engine.append({{"invalidate", id}, {"at", "2025-05-05T05:05:05+00:00"}});
  const std::string block = history(engine, "runner")["block"].get<std::string>();
  // The search starts at the arrow because the test sets no valid_from, so the start date is not
  // fixed.
  EXPECT_NE(block.find("\u2192 2025-05-05] Use tox [m:" + id + "]"), std::string::npos) << block;
  // The version is still listed; only the mark is absent, since its end is set.
  EXPECT_EQ(block.find("CURRENT"), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
