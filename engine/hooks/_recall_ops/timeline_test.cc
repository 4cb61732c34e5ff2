// The timeline over real logs and a real ledger: event lines, file and
// start narrowing of entries, the topic cut by a counting embedder and by
// shared words, and the rows kept by the limit.
#include "engine/hooks/_recall_ops/fake_engine.h"
#include "engine/hooks/_scoring/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>

namespace tamberlow::recall_ops::testing {
namespace {

Json at(const std::string& time) { return {{"valid_from", time}, {"created_at", time}}; }

TEST(Timeline, EventLines) {
  struct Case {
    Json ev;
    std::string want;
  };
  const Case cases[] = {
      {{{"ev", "command"}, {"cmd", "make"}, {"ok", false}}, "$ make \u2014 FAILED"},
      {{{"ev", "command"}, {"cmd", "make"}, {"ok", nullptr}}, "$ make"},
      {{{"ev", "command"}, {"cmd", "make"}, {"ok", 0}}, "$ make"},
      {{{"ev", "command"}, {"cmd", "make"}}, "$ make"},
      {{{"ev", "test_run"}, {"cmd", "pytest -x"}, {"ok", true}}, "ran tests: pytest -x"},
      {{{"ev", "subagent"}, {"tool", "Task"}}, "delegated: Task"},
      {{{"ev", "subagent"}, {"cmd", "find the bug"}, {"tool", "Task"}}, "delegated: find the bug"},
      {{{"ev", "file_edit"}}, "edited ?"},
      {{{"ev", "file_create"}, {"path", "./a.py"}, {"ok", false}}, "created ./a.py \u2014 FAILED"},
      {{{"ev", "inspect"}, {"cmd", "grep x"}}, "inspect grep x"},
  };
  for (const Case& c : cases) EXPECT_EQ(_fmt_event(c.ev), c.want) << c.ev.dump();
}

TEST(Timeline, EntriesAndEventsOnOneTimeLine) {
  FakeEngine engine;
  EXPECT_EQ(timeline(engine, "w", engine.root()), Json({{"block", "## Timeline\n(no matching events)"}, {"n", 0}}));

  const std::string fix = engine.add("Fixed the flaky test", {{"valid_from", "2025-06-01T10:11:12"},
                                                              {"provenance", {{"commit", "abc123"}}}});
  engine.ledger({{{"ev", "command"}, {"at", "2025-06-01T10:11:12"}, {"cmd", "make test"}, {"ok", false}},
                  {{"ev", "file_view"}, {"at", "2025-06-01T10:12:00"}, {"path", "./a.py"}},
                  {{"ev", "file_edit"}, {"at", "2025-06-02T09:00:00"}, {"path", "./src/a.py"}, {"ok", true}}});
  const Json reply = timeline(engine, "w", engine.root());
  EXPECT_EQ(reply["n"], 3);
  const std::vector<std::string> lines = lines_of(reply);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "## Timeline");
  // The memory row comes before the event of the same time.
  EXPECT_TRUE(lines[1].ends_with("Fixed the flaky test [m:" + fix + "] (commit abc123)")) << lines[1];
  EXPECT_EQ(lines[2], "\u00b7 [2025-06-01] $ make test \u2014 FAILED");
  EXPECT_EQ(lines[3], "\u00b7 [2025-06-02] edited ./src/a.py");

  // Limits: the last rows; 0 keeps every row; -1 drops the first event and
  // then the first row.
  EXPECT_EQ(lines_of(timeline(engine, "w", engine.root(), {.limit = 1})).back(), lines[3]);
  EXPECT_EQ(timeline(engine, "w", engine.root(), {.limit = 0})["n"], 3);
  EXPECT_EQ(lines_of(timeline(engine, "w", engine.root(), {.limit = -1})),
            (std::vector<std::string>{lines[0], lines[3]}));

  // A query narrows the events by their command or path text.
  const Json queried = timeline(engine, "w", engine.root(), {.query = "MAKE"});
  EXPECT_EQ(lines_of(queried)[0], "## Timeline \u2014 MAKE");
  EXPECT_NE(queried["block"].get<std::string>().find("$ make test"), std::string::npos);
  EXPECT_EQ(queried["block"].get<std::string>().find("edited"), std::string::npos);
}

TEST(Timeline, FileAndStartNarrowTheEntries) {
  FakeEngine engine;
  const std::string data = engine.add("data", {{"files", {"src/data.py"}}});
  const std::string upper = engine.add("upper", {{"files", {"lib/A.PY"}}});
  const std::string stored = engine.add("stored", {{"files", {"./src/a.py"}}});
  const std::string other = engine.add("other", {{"files", {"docs/readme.md", "src/"}}});
  engine.add("no files");
  auto shown = [&](const TimelineOptions& opts) {
    std::set<std::string> ids;
    for (const std::string& line : lines_of(timeline(engine, "w", engine.root(), opts))) {
      for (const std::string& id : {data, upper, stored, other}) {
        if (line.find("[m:" + id + "]") != std::string::npos) ids.insert(id);
      }
    }
    return ids;
  };
  EXPECT_EQ(shown({.file = "a.py"}), (std::set<std::string>{data, upper, stored}));
  EXPECT_EQ(shown({.file = "src/"}), (std::set<std::string>{data, stored, other}));
  // An absolute path under the root meets the stored form; its base name
  // still meets lib/A.PY.
  EXPECT_EQ(shown({.file = engine.root() + "/src/a.py"}), (std::set<std::string>{upper, stored}));
  EXPECT_EQ(shown({.file = engine.root() + "/src/"}), (std::set<std::string>{stored}));

  FakeEngine dated;
  const std::string in = dated.add("in", at("2025-06-01T08:00:00Z"));
  dated.add("out", at("2025-05-31T23:59:59Z"));
  dated.add("timeless", {{"valid_from", nullptr}, {"created_at", nullptr}});
  for (const Json& since : {Json("2025-06-01"), Json("2025-06-01T08:00:00.999999+00:00")}) {
    const Json reply = timeline(dated, "w", dated.root(), {.since = since});
    EXPECT_EQ(reply["n"], 1) << since;
    EXPECT_NE(reply["block"].get<std::string>().find("[m:" + in + "]"), std::string::npos);
  }
}

// Entry i is i minutes into the day and lies at angle i / 100 from the
// query's vector: the closest entries are the oldest.
TEST(Timeline, TheTopicCutKeepsTwiceTheLimitByRankAlone) {
  FakeEngine engine;
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    char time[64];
    std::snprintf(time, sizeof time, "2025-01-01T%02d:%02d:00+00:00", i / 60, i % 60);
    ids.push_back(engine.add("entry " + std::to_string(i), at(time)));
  }
  std::vector<std::vector<std::string>> asked;
  engine.embedder = [&](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
    asked.push_back(texts);
    std::vector<Embedding> out;
    for (const std::string& t : texts) {
      const double angle = t.starts_with("entry ") ? std::stoi(t.substr(6)) / 100.0 : 0.0;
      out.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
    }
    return out;
  };
  const Json reply = timeline(engine, "w", engine.root(), {.query = "deploy"});
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], std::vector<std::string>{"deploy"});  // the query as it is
  EXPECT_EQ(engine.vector_lists, std::vector<std::size_t>{100});
  // Of the 80 closest (entries 0 to 79) the 40 most recent.
  EXPECT_EQ(reply["n"], 40);
  const std::string block = reply["block"].get<std::string>();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(block.find("[m:" + ids[i] + "]") != std::string::npos, i >= 40 && i < 80) << i;
  }

  // An embedder without vectors: no cut.
  engine.embedder = [](const std::vector<std::string>&) { return std::optional<std::vector<Embedding>>(); };
  EXPECT_EQ(timeline(engine, "w", engine.root(), {.query = "deploy", .limit = 0})["n"], 100);
}

TEST(Timeline, WithoutAnEmbedderSharedWordsOnlyOrderTheEntries) {
  FakeEngine engine;
  engine.add("deploy pipeline broke", at("2025-01-01T00:00:02+00:00"));
  engine.add("unrelated words here", at("2025-01-01T00:00:01+00:00"));
  engine.add("the pipeline is green", at("2025-01-01T00:00:03+00:00"));
  const Json reply = timeline(engine, "w", engine.root(), {.query = "deploy pipeline"});
  EXPECT_EQ(reply["n"], 3);
  const std::vector<std::string> lines = lines_of(reply);
  EXPECT_NE(lines[1].find("unrelated"), std::string::npos);  // in time order
  EXPECT_EQ(engine.calls["_entry_vectors"], 0);
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
