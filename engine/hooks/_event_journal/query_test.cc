/*
 * Each ledger test writes a ledger to disk, queries it and checks which events come back, in what
 * order and with what coverage. The fixture puts a project under a temporary home; write_ledger
 * fills it with one shared set of events, and run reduces a result to its tids. Parsed ledgers are
 * memoised beyond one test, so the fixture clears the memo on both sides. The path rule is tested
 * apart, on plain strings.
 */
#include "engine/hooks/_event_journal/query.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamberlow::event_journal {
namespace {

using base::Json;

// A project under a home folder, with its memory directory inside.
class QueryTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    root_ = tmp_ + "/home/proj";
    mem_dir_ = root_ + "/.tamberlow/ch";
    use_home(tmp_ + "/home");
    base::make_dirs(root_);
    base::make_dirs(mem_dir_);
    _clear_ledger_memo();
  }
  void TearDown() override {
    _clear_ledger_memo();
    HomeFixture::TearDown();
  }

  // The e tids are durable events, r1 and r2 undo each other (x = 1 to x = 2 and back), and s is
  // scaffold. The expected lists below rest on these times, paths and outcomes, so a change here
  // means going through them again.
  void write_ledger() {
    auto ev = [](const std::string& tid, const std::string& kind, const std::string& at, const Json& ok,
                 const Json& extra) {
      Json e = {{"ev", kind}, {"at", at}, {"tool", "T"}, {"ok", ok}, {"tid", tid}};
      for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
      return line(e);
    };
    std::string text;
    text += ev("e1", "file_edit", "2025-03-01T09:00:00", true,
               {{"path", "./src/a.py"}, {"old", "a"}, {"new", "b"}, {"symbol", "handle_request"}});
    text += ev("e2", "file_edit", "2025-03-01T10:00:00", false, {{"path", "./tests/a.py"}, {"old", "c"}, {"new", "d"}});
    text += ev("e3", "test_run", "2025-03-01T11:00:00", true, {{"cmd", "pytest tests/a.py"}});
    text += ev("r1", "file_edit", "2025-03-01T12:00:00", true, {{"path", "./src/c.py"}, {"old", "x = 1"}, {"new", "x = 2"}});
    text += ev("r2", "file_edit", "2025-03-01T13:00:00", true, {{"path", "./src/c.py"}, {"old", "x = 2"}, {"new", "x = 1"}});
    text += ev("e4", "file_view", "2025-03-02T00:00:00", nullptr, {{"path", "./docs/readme.md"}});
    text += ev("e5", "file_create", "2025-03-02T01:00:00", true, {{"path", "./src/b.py"}, {"new", "x"}});
    text += ev("e6", "command", "2025-03-02T02:00:00", true, {{"cmd", "ls ./src/ -la"}});
    text += ev("e7", "file_edit", "2025-03-02T03:00:00", true, {{"path", "./docs/ÉTÉ.md"}, {"old", "e"}, {"new", "f"}});
    text += ev("s", "file_create", "2025-03-02T04:00:00", true, {{"path", "./repro.py"}, {"new", "x"}, {"scaffold", 1}});
    // With no "at", e8 is written last but comes first in results. A "since" filter leaves it out,
    // and the coverage counts it without moving the observed times.
    text += line(Json{{"ev", "command"}, {"tool", "Bash"}, {"ok", nullptr}, {"tid", "e8"}, {"cmd", "echo hi"}});
    dir_.write(ledger_rel_, text);
  }

  std::vector<std::string> run(LedgerQuery q) { return tids(query(mem_dir_, q).events); }

  std::string root_;
  std::string mem_dir_;
  // Relative to dir_. It must name the same file as ledger.jsonl in mem_dir_, since tests write
  // through one and read through the other.
  std::string ledger_rel_ = "home/proj/.tamberlow/ch/ledger.jsonl";
};

TEST_F(QueryTest, MissingAndEmptyLedgers) {
  LedgerQueryResult r = query(mem_dir_, {});
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.coverage.to_json().dump(), R"({"n":0})");

  // The memo is not cleared in between, so the second query has to notice that the file now
  // exists.
  dir_.write(ledger_rel_, "");
  LedgerQuery q;
  q.kind = "file_edit";
  r = query(mem_dir_, q);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.coverage.to_json().dump(), R"({"n":0,"observed_from":null,"observed_to":null})");
}

TEST_F(QueryTest, CoverageIsOfTheWholeLedger) {
  write_ledger();
  LedgerQuery q;
  q.kind = "nothing";
  LedgerQueryResult r = query(mem_dir_, q);
  EXPECT_TRUE(r.events.empty());
  // All 11 lines count, the revert pair and the untimed e8 included. The last time is that of s,
  // which a default query drops.
  EXPECT_EQ(r.coverage.to_json().dump(),
            R"({"n":11,"observed_from":"2025-03-01T09:00:00","observed_to":"2025-03-02T04:00:00"})");
}

TEST_F(QueryTest, FiltersTable) {
  write_ledger();
  const std::vector<std::string> durable = {"e8", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
  struct Case {
    const char* name;
    LedgerQuery q;
    std::vector<std::string> want;
  };
  auto q = [](auto&& set) {
    LedgerQuery out;
    // 0 lifts the default limit of 100; the limit cases then set their own.
    out.limit = 0;
    set(out);
    return out;
  };
  // Commands are searched for the whole needle, paths also by base name: the absolute needle finds
  // e2 through a.py, but not e3, whose command lacks the full path. The root becomes ".", which
  // e8's "echo hi" does not hold. e4 and e8 have a null outcome, so neither true nor false keeps
  // them. Cut to 19 characters, the since value equals e2's time and keeps it; uncut, it would
  // sort after it.
  const std::vector<Case> cases = {
      {"no filter", q([](LedgerQuery&) {}), durable},
      {"empty filters do not filter",
       q([](LedgerQuery& x) {
         x.kind = Json::array();
         x.file = "";
         x.since = "";
       }),
       durable},
      {"one kind", q([](LedgerQuery& x) { x.kind = "file_edit"; }), {"e1", "e2", "e7"}},
      {"kinds", q([](LedgerQuery& x) { x.kind = {"file_edit", "file_create"}; }), {"e1", "e2", "e5", "e7"}},
      {"a text is one kind", q([](LedgerQuery& x) { x.kind = "file_edit,command"; }), {}},
      {"absolute needle: its stored form and its base name",
       q([&](LedgerQuery& x) { x.file = root_ + "/src/a.py"; }), {"e1", "e2"}},
      {"file name: paths and commands", q([](LedgerQuery& x) { x.file = "a.py"; }), {"e1", "e2", "e3"}},
      {"directory name", q([](LedgerQuery& x) { x.file = "src"; }), {"e1", "e5", "e6"}},
      {"directory name, all events",
       q([](LedgerQuery& x) {
         x.file = "src";
         x.drop_scaffold = false;
       }),
       {"e1", "r1", "r2", "e5", "e6"}},
      {"case does not matter", q([](LedgerQuery& x) { x.file = "README.MD"; }), {"e4"}},
      {"trailing slash: no base name, commands only", q([](LedgerQuery& x) { x.file = "./src/"; }), {"e6"}},
      {"the root itself is '.'", q([&](LedgerQuery& x) { x.file = root_; }),
       {"e1", "e2", "e3", "e4", "e5", "e6", "e7"}},
      {"symbol", q([](LedgerQuery& x) { x.file = "HANDLE_request"; }), {"e1"}},
      {"unicode lower case", q([](LedgerQuery& x) { x.file = "été.md"; }), {"e7"}},
      {"unicode lower case of the needle", q([](LedgerQuery& x) { x.file = "DOCS/ÉTÉ.MD"; }), {"e7"}},
      {"since a day", q([](LedgerQuery& x) { x.since = "2025-03-02"; }), {"e4", "e5", "e6", "e7"}},
      {"since cut to 19 characters", q([](LedgerQuery& x) { x.since = "2025-03-01T10:00:00.123Z"; }),
       {"e2", "e3", "e4", "e5", "e6", "e7"}},
      {"failed only", q([](LedgerQuery& x) { x.ok = false; }), {"e2"}},
      {"succeeded only", q([](LedgerQuery& x) { x.ok = true; }), {"e1", "e3", "e5", "e6", "e7"}},
      {"an outcome that is no boolean keeps nothing", q([](LedgerQuery& x) { x.ok = "yes"; }), {}},
      {"last three", q([](LedgerQuery& x) { x.limit = 3; }), {"e5", "e6", "e7"}},
      {"all but the first two", q([](LedgerQuery& x) { x.limit = -2; }), {"e2", "e3", "e4", "e5", "e6", "e7"}},
      {"all but more than there are", q([](LedgerQuery& x) { x.limit = -100; }), {}},
      {"more than there are", q([](LedgerQuery& x) { x.limit = 100; }), durable},
      {"filters and limit together",
       q([](LedgerQuery& x) {
         // Kind and outcome leave e1 and e7, and the limit keeps the later one.
         x.kind = "file_edit";
         x.ok = true;
         x.limit = 1;
       }),
       {"e7"}},
      {"scaffold and revert pairs kept on request",
       q([](LedgerQuery& x) {
         x.drop_scaffold = false;
         x.kind = {"file_create", "file_edit"};
         // Times compare as text, and a prefix sorts before the longer text, so r1 at 12:00:00 is
         // kept.
         x.since = "2025-03-01T12";
       }),
       {"r1", "r2", "e5", "e7", "s"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.q), c.want) << c.name;
}

// Lower case can be longer than the text ("İ" has one more byte lower-cased).
TEST_F(QueryTest, LowerCaseThatGrows) {
  std::string text;
  // Fifty such paths add fifty bytes when lower-cased, so space reckoned from the stored length
  // would run short.
  for (int i = 0; i < 50; ++i) {
    text += line(Json{{"ev", "file_view"}, {"at", "2025-03-01T09:00:00"}, {"tid", fmt::format("v{}", i)},
                      {"path", "./İSTANBUL/" + std::to_string(i) + ".md"}});
  }
  dir_.write(ledger_rel_, text);
  LedgerQuery q;
  q.file = "i̇stanbul";
  q.limit = 0;
  EXPECT_EQ(run(q).size(), 50u);
  // 7.md has to be a whole segment, so 17.md and 27.md stay out.
  q.file = "İSTANBUL/7.MD";
  EXPECT_EQ(run(q), std::vector<std::string>{"v7"});
}

TEST_F(QueryTest, ResultsCarryStepsAndOutliveTheMemo) {
  write_ledger();
  LedgerQueryResult r = query(mem_dir_, {});
  // Drops the memo's hold on the parsed ledger; from here r.owner has to keep the records alive.
  _clear_ledger_memo();
  ASSERT_EQ(r.events.size(), 8u);
  // e7 is the eighth event kept, yet its step is 9: steps are numbered before the revert pair is
  // dropped.
  EXPECT_EQ(r.events.back()->at("step"), 9);
  EXPECT_EQ(r.events.back()->at("tid"), "e7");
}

TEST(PathMatches, Table) {
  struct Case {
    const char* path;
    const char* frag;
    const char* base;
    bool want;
  };
  // No path here holds "zzz", so that base switches the base-name rule off and leaves the needle
  // itself to decide.
  const std::vector<Case> cases = {
      {"", "a.py", "a.py", false},
      {"./src/a.py", "x/a.py", "a.py", true},       // base name is a segment
      {"./src/a.py", "./src/a.py", "", true},       // equal
      {"./src/a.py", "src/a.py", "zzz", true},      // ends after a "/"
      {"./xsrc/a.py", "src/a.py", "zzz", false},    // not after a "/"
      {"./src/a.py", "src", "src", true},           // a segment
      {"/abs/a.py", "", "", true},                  // the empty first segment of an absolute path
      {"./src/x.py", "./src/", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_path_matches(c.path, c.frag, c.base), c.want) << c.path << " " << c.frag;
}

}  // namespace
}  // namespace tamberlow::event_journal
