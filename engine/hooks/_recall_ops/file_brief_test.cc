// The file brief over real logs and a real ledger: which entries touch a
// file, the sections and their caps, and the edit-history line.
#include "engine/hooks/_recall_ops/fake_engine.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_ops::testing {
namespace {

// Passes a fixed workspace id and leaves the agent null, so the tests differ only in path, entries
// and ledger.
Json brief(FakeEngine& engine, const Json& path) { return file_brief(engine, "w", engine.root(), path); }

TEST(FileBrief, AnEmptyBaseNameIsRefused) {
  FakeEngine engine;
  // Null reads as empty text, and "src/" has nothing after its last slash, so all three give an
  // empty base name.
  for (const Json& path : {Json(""), Json(nullptr), Json("src/")}) {
    EXPECT_EQ(brief(engine, path), Json({{"error", "empty path"}})) << path;
  }
  // The refusal comes before the engine is asked for anything; a member that was not called has no
  // key in the map and reads as 0.
  EXPECT_EQ(engine.calls["_load_all"], 0);
}

TEST(FileBrief, NothingKnownAboutTheFile) {
  FakeEngine engine;
  engine.add("elsewhere", {{"files", {"docs/readme.md"}}});
  const Json reply = brief(engine, "src/util.py");
  EXPECT_EQ(reply["block"], "## Before touching src/util.py\n(no memory or recorded activity for this file yet)");
  for (const char* key : {"memories", "dead_ends", "stale", "edits"}) EXPECT_EQ(reply[key], 0) << key;
  // A project without recorded events reads as an empty ledger, not a failed one, so the reply
  // carries "edits" and "coverage" rather than the ledger error.
  EXPECT_EQ(reply["coverage"], Json({{"n", 0}}));
}

TEST(FileBrief, SectionsListWhatTouchesTheFileUnderTheirCaps) {
  FakeEngine engine;
  std::vector<std::string> dead;
  // Seven exceeds the cap of five. Only the first has changed code, which puts it among the stale
  // entries as well.
  for (int i = 0; i < 7; ++i) {
    dead.push_back(engine.add("dead end " + std::to_string(i),
                              {{"files", {"src/util.py"}}, {"polarity", "avoid"}, {"code_changed", i == 0}}));
  }
  std::vector<std::string> facts;
  // Both names contain "util.py", so a match needs no equal base name. Saliences run from 0.1 to
  // 0.9, making the last fact added the first one ranked.
  for (int i = 1; i <= 9; ++i) {
    facts.push_back(engine.add("fact " + std::to_string(i), {{"files", {i % 2 ? "src/myutil.py" : "lib/util.pyc"}},
                                                             {"salience", i / 10.0},
                                                             {"code_changed", i == 9}}));
  }
  engine.add("not about it", {{"files", {"src/other.py"}}});

  const Json reply = brief(engine, "SRC/Util.PY");
  EXPECT_EQ(reply["memories"], 16);
  // Counts are taken before the caps: 7 dead ends are reported though 5 are listed, and "memories"
  // is 7 + 9, with the stale ones not added again.
  EXPECT_EQ(reply["dead_ends"], 7);
  EXPECT_EQ(reply["stale"], 2);
  EXPECT_EQ(reply["edits"], 0);
  const std::vector<std::string> lines = lines_of(reply);
  // Title, dead-end heading and 5 items, stale heading and 2 items, facts heading and 8 items: 19
  // lines, with no edit line.
  ASSERT_EQ(lines.size(), 1 + 1 + 5 + 1 + 2 + 1 + 8u) << reply["block"];
  EXPECT_EQ(lines[0], "## Before touching SRC/Util.PY");
  EXPECT_EQ(lines[1], "\u26a0\ufe0f 7 DEAD END(S) \u2014 do not repeat:");
  EXPECT_EQ(lines[2], "  \u26a0\ufe0f dead end 0 [m:" + dead[0] + "]");
  EXPECT_EQ(lines[7], "\u27f3 2 memory(ies) may be STALE (file changed since):");
  EXPECT_EQ(lines[8], "  \u27f3 dead end 0 [m:" + dead[0] + "]");
  EXPECT_EQ(lines[9], "  \u27f3 fact 9 [m:" + facts[8] + "]");
  EXPECT_EQ(lines[10], "What we know (9):");
  EXPECT_EQ(lines[11], "  \u25b8 fact 9 [m:" + facts[8] + "]");
  EXPECT_EQ(lines[18], "  \u25b8 fact 2 [m:" + facts[1] + "]");
}

TEST(FileBrief, TheEditHistoryLineCountsTheRecordedEdits) {
  FakeEngine engine;
  // The command names the file, so it counts towards the coverage of 4 but not the 3 edits.
  engine.ledger({{{"ev", "file_create"}, {"at", "2025-03-01T09:00:00"}, {"path", "./src/util.py"}},
                  {{"ev", "command"}, {"at", "2025-03-02T09:00:00"}, {"cmd", "python src/util.py"}},
                  {{"ev", "file_edit"}, {"at", "2025-03-03T09:00:00"}, {"path", "./src/util.py"}},
                  {{"ev", "file_edit"}, {"at", "2025-03-04T10:20:30"}, {"path", "./src/util.py"}, {"symbol", "parse"}}});
  Json reply = brief(engine, "util.py");
  EXPECT_EQ(lines_of(reply), (std::vector<std::string>{"## Before touching util.py",
                                                       "Edit history: 3 recorded edits; last 2025-03-04 10:20 :: parse()"}));
  EXPECT_EQ(reply["edits"], 3);
  EXPECT_EQ(reply["coverage"]["n"], 4);

  engine.ledger({{{"ev", "file_edit"}, {"at", "2025-03-05T11:00:00"}, {"path", "./src/util.py"}}});
  reply = brief(engine, "util.py");
  // The newest edit has no symbol, so the line ends at the time and does not carry over "parse"
  // from the edit before it.
  EXPECT_EQ(lines_of(reply).back(), "Edit history: 4 recorded edits; last 2025-03-05 11:00");
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
