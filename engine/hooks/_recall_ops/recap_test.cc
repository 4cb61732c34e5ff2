// Recap over real logs of the project and user directories: how `since`
// becomes a cutoff, what counts as new and as retired, the caps, and which
// successor a retired version shows.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/fake_engine.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tamberlow::recall_ops::testing {
namespace {

Json created(const std::string& at) { return {{"created_at", at}, {"valid_from", at}}; }

Json recap_since(FakeEngine& engine, const Json& since) {
  return recap(engine, "w", engine.root(), {.since = since});
}

TEST(Recap, CountsWithAUnitReachBackFromNowOtherTextsAreTheCutoff) {
  FakeEngine engine;
  for (double d : {0.5, 1.5, 3.0, 10.0, 20.0}) engine.add("made " + std::to_string(d) + " days ago", created(days_ago(d)));
  engine.add("no creation time", {{"created_at", nullptr}});
  struct Case {
    Json since;
    double days;  // the window back from now; < 0: `heading` instead
    long long found;
    std::string heading;
  };
  const Case cases[] = {
      {"7d", 7, 3, ""},          {" 7 D ", 7, 3, ""},          {"48h", 2, 2, ""},
      {"2w", 14, 4, ""},         {"0d", 0, 0, ""},             {"", 7, 3, ""},
      {nullptr, 7, 3, ""},       {"2025-06-01", -1, 5, "2025-06-01"},
      {"yesterday", -1, 0, "yesterday"},
  };
  for (const Case& c : cases) {
    const Json reply = recap_since(engine, c.since);
    const std::string heading = c.days >= 0 ? scoring::_iso_days_ago(scoring::_now_dt(), c.days).substr(0, 10) : c.heading;
    const std::string block = reply["block"].get<std::string>();
    EXPECT_TRUE(block.starts_with("## Memory recap since " + heading + "\n")) << c.since << ": " << block;
    EXPECT_EQ(reply["new"], c.found) << c.since;
    EXPECT_EQ(reply["retired"], 0) << c.since;
    if (c.found == 0) {
      EXPECT_EQ(block, "## Memory recap since " + heading + "\n(no memory changes in this window)");
    }
  }
  // A count no date can reach back to is refused, never wrapped round.
  try {
    recap_since(engine, "99999999999999999999d");
    ADD_FAILURE() << "accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "date value out of range");
  }
  EXPECT_THROW(recap_since(engine, "9999999999w"), std::out_of_range);
}

TEST(Recap, ADateTimeIsCutToItsFirstNineteenCharacters) {
  FakeEngine engine;
  engine.add("before", created("2025-06-01T07:59:59+00:00"));
  const std::string at = engine.add("at", created("2025-06-01T08:00:00+00:00"));
  const Json reply = recap_since(engine, "2025-06-01T08:00:00+00:00");  // 25 characters
  EXPECT_EQ(reply["new"], 1);
  EXPECT_NE(reply["block"].get<std::string>().find("[m:" + at + "]"), std::string::npos);
  EXPECT_TRUE(reply["block"].get<std::string>().starts_with("## Memory recap since 2025-06-01\n"));
}

TEST(Recap, NewEntriesAndRetiredVersionsAreCappedButCountedWhole) {
  FakeEngine engine;
  for (int i = 0; i < 31; ++i) engine.add("new " + std::to_string(i), created(days_ago(1 + i * 0.01)));
  for (int i = 0; i < 16; ++i) {
    engine.append({{"invalidate", engine.add("gone " + std::to_string(i), created(days_ago(30)))},
                   {"at", days_ago(2 + i * 0.01)}});
  }
  const Json reply = recap_since(engine, "7d");
  EXPECT_EQ(reply["new"], 31);
  EXPECT_EQ(reply["retired"], 16);
  const std::vector<std::string> lines = base::split_lf(reply["block"].get<std::string>());
  ASSERT_EQ(lines.size(), 1 + 1 + 30 + 1 + 1 + 15u);
  EXPECT_EQ(lines[1], "### New (31)");
  EXPECT_NE(lines[2].find("new 0 "), std::string::npos) << lines[2];  // newest first
  EXPECT_EQ(lines[32], "\u2026 and 1 more (use search)");
  EXPECT_EQ(lines[33], "### Updated or retired (16)");
  EXPECT_EQ(lines[34], "\u25b8 gone 0");
  EXPECT_EQ(lines.back(), "\u25b8 gone 14");
}

TEST(Recap, ARetiredVersionShowsItsDirectSuccessorInItsDirectory) {
  FakeEngine engine;
  const std::string v1 = engine.add("Deploy with fab", created(days_ago(30)));
  const std::string v2 = engine.add("Deploy with make", {{"supersedes", v1}, {"created_at", days_ago(3)}});
  const std::string v3 = engine.add("  Deploy with just  ", {{"supersedes", v2}, {"created_at", days_ago(2)}});
  // Two records name the same superseded id: the later one is shown.
  const std::string w1 = engine.add("Old port", created(days_ago(30)));
  engine.add("Port 80", {{"supersedes", w1}, {"created_at", days_ago(1.5)}});
  const std::string w3 = engine.add("Port 8080", {{"supersedes", w1}, {"created_at", days_ago(1.4)}});
  // Only invalidated; and one whose successor lies in the user directory.
  engine.append({{"invalidate", engine.add("Dropped", created(days_ago(30)))}, {"at", days_ago(1)}});
  const std::string moved = engine.add("Moved", created(days_ago(30)));
  engine.add_to(engine.user_dir(), "Moved here", {{"supersedes", moved}});
  engine.append({{"invalidate", moved}, {"at", days_ago(0.5)}});

  const Json reply = recap_since(engine, "7d");
  const std::string block = reply["block"].get<std::string>();
  // v1 retired when v2 came, v2 when v3 came: both listed, each with its own successor.
  EXPECT_NE(block.find("\u25b8 Deploy with fab\n  \u2192 now: Deploy with make [m:" + v2 + "]"), std::string::npos) << block;
  EXPECT_NE(block.find("\u25b8 Deploy with make\n  \u2192 now: Deploy with just [m:" + v3 + "]"), std::string::npos);
  EXPECT_NE(block.find("\u25b8 Old port\n  \u2192 now: Port 8080 [m:" + w3 + "]"), std::string::npos);
  EXPECT_NE(block.find("\u25b8 Dropped\n"), std::string::npos);
  EXPECT_NE(block.find("\u25b8 Moved\n"), std::string::npos);
  EXPECT_EQ(block.find("\u25b8 Moved\n  \u2192"), std::string::npos);
  // Created and retired inside the window (v2): listed as retired only. New:
  // v3, both ports (the second did not retire the first) and the successor
  // in the user directory.
  EXPECT_EQ(reply["retired"], 5);
  EXPECT_EQ(reply["new"], 4);
  EXPECT_EQ(block.find("] Deploy with make [m:"), std::string::npos);
}

// A recap keeps what it read of each log between calls and reads again only
// what changed: after every kind of change it answers as a recap of the
// same logs read afresh (each written anew under the same bytes) does.
TEST(Recap, AfterEachChangeAnswersAsAFreshReadOfTheLogs) {
  FakeEngine engine;
  const std::string a = engine.add("Builds run on the arm runners", created(days_ago(3)));
  const std::string b = engine.add("The cache lives in /var/cache/app", created(days_ago(2)));
  const std::string c = engine.add("Lint before every push", created(days_ago(1)));
  engine.append({{"invalidate", engine.add("Old deploy script", created(days_ago(30)))}, {"at", days_ago(4)}});
  std::string d;
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a new entry", [&] { d = engine.add("Releases are tagged by hand", created(days_ago(0.5))); }},
      {"an entry listed as new retired", [&] { engine.append({{"invalidate", b}, {"at", days_ago(0.4)}}); }},
      {"a successor for a retired version", [&] { engine.add("The cache lives in /srv/cache", {{"supersedes", b}}); }},
      {"a pin and a verdict", [&] {
         engine.append({{"pin", a}, {"value", true}, {"at", days_ago(0.3)}});
         engine.append({{"feedback", c}, {"verdict", "helpful"}, {"at", days_ago(0.3)}});
       }},
      {"an older entry appended late", [&] { engine.add("Imported from the wiki", created(days_ago(5))); }},
      {"a creation time that is no text", [&] { engine.add("Odd time", {{"created_at", 20991231}}); }},
      {"a field record", [&] { engine.append({{"id", d}, {"set", {{"text", "Releases are tagged by the bot"}}}}); }},
      {"an entry in the user directory", [&] { engine.add_to(engine.user_dir(), "Prefer tabs", created(days_ago(1))); }},
      {"a revision", [&] { engine.add("Lint and test before every push", {{"supersedes", c}}); }},
  };
  recap_since(engine, "7d");
  for (const auto& [change, apply] : changes) {
    apply();
    const Json kept = recap_since(engine, "7d");
    for (const std::string& jp : {engine.log_path(), entry_vault::jsonl_path(engine.user_dir())}) {
      if (const std::optional<std::string> bytes = base::read_file(jp)) {
        ASSERT_TRUE(base::atomic_write(jp, *bytes));
      }
    }
    EXPECT_EQ(kept, recap_since(engine, "7d")) << change;
  }
  // And the changes show: the retired entry with its successor, the field
  // record's text, the revision, the user directory's entry.
  const std::string block = recap_since(engine, "7d")["block"].get<std::string>();
  EXPECT_NE(block.find("\u25b8 The cache lives in /var/cache/app\n  \u2192 now: The cache lives in /srv/cache"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("Releases are tagged by the bot"), std::string::npos) << block;
  EXPECT_NE(block.find("\u25b8 Lint before every push\n  \u2192 now: Lint and test before every push"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("Prefer tabs"), std::string::npos) << block;
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
