/*
 * Checks how host transcript text becomes ledger events. Most tests build the text from the
 * test_lines builders, run it through parse_events or a TranscriptParser, and compare single
 * members or the whole event as a JSON line. Calls and results are paired by id, so the order of
 * lines in the built text is often the very thing under test. The symbol tests need their source
 * files on disk before the parse, because the lookup reads them then. One test goes on into the
 * ledger, to show that two transcripts holding the same calls do not double them.
 */
#include "engine/hooks/_event_journal/transcript.h"

#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tamberlow::event_journal {
namespace {

using base::Json;
namespace tl = test_lines;

// Comparing the dumped line checks the order of the members as well as their values. Non-ASCII
// text stays as it is, so expected strings can hold it directly.
std::string line_of(const LedgerEvent& ev) { return base::dump_spaced(ev, base::NonAscii::kKeep); }

class TranscriptTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    root_ = tmp_;
  }

  // With `backfill` true the events carry no "symbol", so tests of that member need the default.
  std::vector<LedgerEvent> parse(const std::string& text, bool backfill = false) {
    return parse_events(text, backfill, root_);
  }

  // Paths under this directory are recorded relative to it: root_ + "/src/a.py" comes out as
  // "./src/a.py".
  std::string root_;
};

// One event shows several rules at once: the root inside the command becomes ".", the time loses
// its fraction and zone, `is_error` true turns into "ok" false, and a test run is recognised even
// behind a leading "cd".
TEST_F(TranscriptTest, FailedTestRunGivesOneExactEvent) {
  const auto events = parse(tl::call("a1", "Bash", {{"command", "cd " + root_ + " && pytest -x tests"}}) +
                            tl::result("a1", true, "1 failed"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(line_of(events[0]),
            R"({"ev": "test_run", "at": "2025-06-01T10:20:30", "tool": "Bash", "ok": false, "tid": "a1", )"
            R"("cmd": "cd . && pytest -x tests"})");
}

// "ok" is the negation of whether `is_error` counts as true, taken from the last result with the
// call's id that follows the call. Without such a result it stays null, which means unknown and
// not failed.
TEST_F(TranscriptTest, OutcomeFollowsTheLastResultAfterTheCall) {
  const Json input = {{"command", "ls"}};
  struct Case {
    std::string text;
    Json ok;
  };
  // The values follow truthiness, not JSON type: the text "false" is not empty and so means an
  // error, while 0 and a missing member mean success.
  const Case cases[] = {
      {tl::call("a1", "Bash", input) + tl::result("a1", false), true},
      {tl::call("a1", "Bash", input) + tl::result("a1", nullptr), true},   // no "is_error"
      {tl::call("a1", "Bash", input) + tl::result("a1", "false"), false},  // a non-empty text
      {tl::call("a1", "Bash", input) + tl::result("a1", 0), true},
      {tl::call("a1", "Bash", input), nullptr},
      {tl::result("a1", false) + tl::call("a1", "Bash", input), nullptr},  // result before the call
      {tl::call("a1", "Bash", input) + tl::result("a1", false) + tl::result("a1", true), false},
      {tl::call("a1", "Bash", input) + tl::result("other", true), nullptr},
  };
  for (const Case& c : cases) {
    const auto events = parse(c.text);
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0]["ok"], c.ok) << c.text;
  }
}

TEST_F(TranscriptTest, LineBreaksAndOddLines) {
  EXPECT_TRUE(parse("").empty());
  EXPECT_TRUE(parse("\n  \n\r\n\t\n").empty());

  // LF, CR and CRLF end lines; U+2028/U+2029/U+0085 inside a string do not.
  std::string a = tl::call("a1", "Bash", {{"command", "echo \u2028 \u2029 \u0085 x"}});
  std::string b = tl::call("a2", "Bash", {{"command", "two"}});
  // Overwriting the final LF leaves `a` ended by a lone CR. `b` is changed the same way but gets
  // an LF added below, so it ends in CRLF.
  a.back() = '\r';
  b.back() = '\r';
  // The line that is not JSON stands between a result and a call; both neighbours must still be
  // read.
  const auto events = parse(a + b + "\n" + tl::result("a2", true) + "not json\n" + tl::call("a3", "Read", {}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["cmd"], "echo \u2028 \u2029 \u0085 x");
  EXPECT_EQ(events[1]["ok"], false);
  EXPECT_EQ(events[2]["ev"], "file_view");

  // Broken UTF-8 is read with replacement characters, not dropped.
  std::string broken = tl::call("a4", "Bash", {{"command", "echo XX"}});
  // 0xFF can never occur in UTF-8, and 0xC3 starts a two-byte character that the closing quote
  // does not complete. Each gives one U+FFFD, and the quote must survive or the JSON string would
  // not end.
  broken.replace(broken.find("XX"), 2, "\xff\xc3");
  const auto fixed = parse(broken);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0]["cmd"], "echo \uFFFD\uFFFD");
}

// These lines are valid JSON of the wrong shape, placed between a call and its result. They must
// be passed over without an exception and without losing the waiting call. The "summary" line
// holds a tool_use block but gives no event, since its type is not that of an assistant message.
TEST_F(TranscriptTest, OddJsonLinesDoNotCostTheTurn) {
  const std::string text = tl::call("a1", "Bash", {{"command", "make"}}) + "[1,2]\n" + "\"text\"\n" +
                           R"({"type":"assistant","message":"hi"})" "\n" +
                           R"({"type":"assistant","message":[1]})" "\n" +
                           R"({"type":"user","message":{"content":5}})" "\n" +
                           R"({"type":"user","message":{"content":true}})" "\n" +
                           R"({"type":"user","message":{"content":"plain prompt"}})" "\n" +
                           R"({"type":"summary","message":{"content":[{"type":"tool_use","id":"s1"}]}})" "\n" +
                           tl::result("a1", false) + tl::call("a2", "Read", {{"file_path", "/etc/hosts"}});
  const auto events = parse(text);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["ok"], true);
  EXPECT_EQ(events[1]["path"], "/etc/hosts");
}

TEST_F(TranscriptTest, RecordFieldsAndCuts) {
  const std::string long_path = root_ + "/" + std::string(400, 'p');
  const std::string wide(500, 'x');
  // The 15 accented letters take two bytes each, so a cut that counted bytes would keep a
  // different number of them than one that counts code points.
  const std::string accents = std::string(390, 'a') + "ééééééééééééééé";  // 405 code points
  const Json blocks = Json::array({
      {{"type", "text"}, {"text", "thinking"}},
      tl::tool_use("e1", "Edit", {{"file_path", root_ + "/src/a.py"}, {"old_string", "in " + root_ + "/x"},
                                  {"new_string", accents}}),
      tl::tool_use("e2", "Edit", {{"file_path", "/home/user/notes.md"}, {"old_string", ""}}),
      tl::tool_use("e3", "MultiEdit", {{"file_path", root_ + "/b.py"}, {"edits", Json::array()}}),
      tl::tool_use("w1", "Write", {{"file_path", root_ + "/scratch.py"}, {"content", wide}}),
      tl::tool_use("r1", "Read", {{"file_path", long_path}}),
      {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "no id"}}}},
      {{"type", "tool_use"}, {"id", "n1"}, {"input", "not an object"}},
  });
  const auto events = parse(tl::assistant(blocks, ""));
  // Eight blocks give six events: the text block and the call without an id are dropped, while the
  // call without a name is kept.
  ASSERT_EQ(events.size(), 6u);

  // The cut at 400 code points keeps the 390 plain letters and 10 of the 15 accented ones.
  EXPECT_EQ(line_of(events[0]),
            R"({"ev": "file_edit", "at": "", "tool": "Edit", "ok": null, "tid": "e1", "path": "./src/a.py", )"
            R"("old": "in ./x", "new": ")" + std::string(390, 'a') + "éééééééééé" + R"("})");
  // An empty old text and a missing new text are both recorded as "", unlike the MultiEdit below,
  // whose empty edit list leaves both members out.
  EXPECT_EQ(line_of(events[1]),
            R"({"ev": "file_edit", "at": "", "tool": "Edit", "ok": null, "tid": "e2", "path": "~/notes.md", )"
            R"("old": "", "new": ""})");
  EXPECT_FALSE(events[2].contains("old"));
  EXPECT_FALSE(events[2].contains("new"));
  EXPECT_EQ(events[3]["new"], std::string(400, 'x'));
  EXPECT_EQ(events[3]["scaffold"], 1);
  // The root is shortened before the cut: "./" and 400 letters make 402 characters, of which the
  // first 300 are kept, so 298 letters remain.
  EXPECT_EQ(events[4]["path"], "./" + std::string(298, 'p'));
  EXPECT_EQ(events[5]["tool"], "?");
  EXPECT_EQ(events[5]["ev"], "tool");
}

// The second call takes over the waiting place of its id, so the first can no longer get an
// outcome.
TEST_F(TranscriptTest, RepeatedIdGivesTwoRecordsAndTheResultCompletesTheSecond) {
  const auto events = parse(tl::call("d", "Bash", {{"command", "one"}}) + tl::call("d", "Bash", {{"command", "two"}}) +
                            tl::result("d", false));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]["ok"].is_null());
  EXPECT_EQ(events[1]["ok"], true);
}

TEST_F(TranscriptTest, TimestampCutTo19Characters) {
  EXPECT_EQ(parse(tl::call("a", "Read", {}, "2025-06-01T10:20:30.123Z"))[0]["at"], "2025-06-01T10:20:30");
  EXPECT_EQ(parse(tl::call("a", "Read", {}, ""))[0]["at"], "");
}

TEST_F(TranscriptTest, SymbolOfTheEditedFile) {
  // The edits below look for their old text in these files, and the symbol comes from a definition
  // at or above the place found. In twice.py the same line stands in two functions, and the first
  // place wins.
  dir_.write("py.py", "class Foo:\n    def bar(self):\n        x = 1\n        return x\n");
  dir_.write("js.js", "export const handler = async () => {\n  const value = 1;\n  return value;\n};\n");
  dir_.write("twice.py", "def first():\n    shared_line()\ndef second():\n    shared_line()\n");
  auto edit = [&](const std::string& tid, const std::string& file, const std::string& old) {
    return tl::call(tid, "Edit", {{"file_path", root_ + "/" + file}, {"old_string", old}, {"new_string", "y"}});
  };
  // "return x" in s1 has exactly 8 characters without its indent, just enough to search for. The
  // lines of s4 have only 5 and 6, although both occur in the file.
  const std::string text = edit("s1", "py.py", "        return x") + edit("s2", "js.js", "  return value;") +
                           edit("s3", "twice.py", "shared_line()") + edit("s4", "py.py", "x = 1\n  return\r\n") +
                           edit("s5", "py.py", "not in the file at all") + edit("s6", "missing.py", "return x  ");

  const auto live = parse(text);
  ASSERT_EQ(live.size(), 6u);
  EXPECT_EQ(live[0]["symbol"], "bar");
  EXPECT_EQ(live[1]["symbol"], "value");  // the last definition-looking line, not the enclosing one
  EXPECT_EQ(live[2]["symbol"], "first");
  EXPECT_FALSE(live[3].contains("symbol"));  // no line of 8 characters
  EXPECT_FALSE(live[4].contains("symbol"));
  EXPECT_FALSE(live[5].contains("symbol"));

  // The same text and the same files give no symbol in a backfill, even for the edits that had one
  // above.
  for (const LedgerEvent& ev : parse(text, /*backfill=*/true)) EXPECT_FALSE(ev.contains("symbol"));
}

TEST_F(TranscriptTest, EnclosingSymbolReadsOnlyRegularFilesOnceAndCapped) {
  // The anchor starts at byte 127 (13 + 9 + 100 + 1 + 4), so a cap of 64 bytes ends the read
  // inside the row of # signs.
  const std::string file = dir_.write("a.py", "def early():\n    pass\n" + std::string(100, '#') + "\n    anchor_here()\n");
  EXPECT_EQ(_enclosing_symbol(file, "anchor_here()"), "early");
  EXPECT_EQ(_enclosing_symbol(file, "anchor_here()", nullptr, 64), std::nullopt);  // beyond the cap
  EXPECT_EQ(_enclosing_symbol(std::nullopt, "anchor_here()"), std::nullopt);
  EXPECT_EQ(_enclosing_symbol(file, ""), std::nullopt);

  FileCache cache;
  EXPECT_EQ(_enclosing_symbol(file, "anchor_here()", &cache), "early");
  // With the file gone, only the text held in the cache can still give the answer.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(_enclosing_symbol(file, "anchor_here()", &cache), "early");  // read once per parse

  // A FIFO named by a transcript must neither block nor be read.
  const std::string fifo = dir_.file("pipe.py");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(_enclosing_symbol(fifo, "anchor_here()", &cache), std::nullopt);
  // The refusal is cached too, as an entry without text, so a later lookup need not look at the
  // path again.
  ASSERT_TRUE(cache.contains(fifo));
  EXPECT_FALSE(cache.at(fifo).has_value());
  EXPECT_EQ(_enclosing_symbol(dir_.path(), "anchor_here()"), std::nullopt);  // a directory
}

TEST_F(TranscriptTest, ParserCarriesPendingCallsToTheNextText) {
  TranscriptParser parser(root_, /*backfill=*/true);
  // a2 gets its result within the same text and comes out complete; a1 comes out with a null
  // outcome and stays pending in the parser.
  const auto first = parser.parse(tl::call("a1", "Bash", {{"command", "make"}}) + tl::call("a2", "Read", {}) +
                                  tl::result("a2", false));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0]["ok"].is_null());

  // The result of a1 brings its whole record again, command included, though the call is not in
  // this text. The second result of a2 gives nothing: the last result counts only within one text,
  // and a2 was completed in the earlier one.
  const auto second = parser.parse(tl::call("b1", "Read", {}) + tl::result("a1", true) + tl::result("a2", true));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["tid"], "b1");
  EXPECT_EQ(second[1]["tid"], "a1");
  EXPECT_EQ(second[1]["ok"], false);
  EXPECT_EQ(second[1]["cmd"], "make");

  EXPECT_TRUE(parser.parse(tl::result("a1", false)).empty());  // already completed
}

// A sub-agent's calls and results come inside progress records of the main
// transcript; they are read like the main agent's, with the sub-agent's own
// time where its message has one. Other progress records add nothing.
TEST_F(TranscriptTest, SubAgentCallsInProgressRecords) {
  const std::string edit_path = root_ + "/src/app.py";
  // The message of sub2 has no timestamp, so its event must take the time of the progress record
  // around it, 10:22:00. That of sub1 has one, which wins.
  const std::string text =
      tl::call("main1", "Task", {{"description", "explore"}, {"prompt", "look around"}}) +
      tl::progress(tl::call("sub1", "Bash", {{"command", "ls " + root_ + "/src"}}, "2025-06-01T10:21:00.000Z"),
                   "main1") +
      tl::progress(tl::result("sub1", true, "no such dir"), "main1") +
      tl::progress(tl::call("sub2", "Edit", {{"file_path", edit_path}, {"old_string", "a = 1"}, {"new_string", "a = 2"}},
                            /*timestamp=*/""),
                   "main1", "2025-06-01T10:22:00.500Z") +
      R"({"type":"progress","data":{"type":"bash_progress","output":"building"},"timestamp":"2025-06-01T10:22:01Z"})" "\n"
      R"({"type":"progress","data":{"type":"agent_progress","message":"not a record"}})" "\n"
      R"({"type":"progress","data":"odd"})" "\n" +
      tl::result("main1");
  const auto events = parse(text);
  // Events keep the order of the calls: main1 comes first although its result is the last line.
  // The failure of sub1 does not touch the outcome of main1, as ids alone pair them.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(line_of(events[0]),
            R"({"ev": "subagent", "at": "2025-06-01T10:20:30", "tool": "Task", "ok": true, "tid": "main1", )"
            R"("cmd": "explore"})");
  EXPECT_EQ(line_of(events[1]),
            R"({"ev": "command", "at": "2025-06-01T10:21:00", "tool": "Bash", "ok": false, "tid": "sub1", )"
            R"("cmd": "ls ./src"})");
  EXPECT_EQ(line_of(events[2]),
            R"({"ev": "file_edit", "at": "2025-06-01T10:22:00", "tool": "Edit", "ok": null, "tid": "sub2", )"
            R"("path": "./src/app.py", "old": "a = 1", "new": "a = 2"})");

  // The sub-agent's own transcript holds the same calls under the same ids:
  // read after the main one, it adds only the outcome that was missing.
  const std::string mem_dir = tmp_ + "/.tamberlow/mem";
  EXPECT_EQ(ingest_raw(mem_dir, text), 3);
  const std::string own =
      tl::call("sub1", "Bash", {{"command", "ls " + root_ + "/src"}}, "2025-06-01T10:21:00.000Z") +
      tl::result("sub1", true, "no such dir") +
      tl::call("sub2", "Edit", {{"file_path", edit_path}, {"old_string", "a = 1"}, {"new_string", "a = 2"}},
               "2025-06-01T10:22:00.000Z") +
      tl::result("sub2");
  // Only sub2 is appended, now with its outcome. sub1 was already complete in the ledger, so its
  // call and result add nothing.
  EXPECT_EQ(ingest_file(mem_dir, dir_.write("agent-a1b2c3.jsonl", own)), 1);
  const ParsedLedger p = _parsed_ledger(ledger_path(mem_dir));
  // The ledger now has four appended lines but three records: both lines of sub2 merge into one,
  // which keeps its place.
  EXPECT_EQ(tids(*p.all), (std::vector<std::string>{"main1", "sub1", "sub2"}));
  EXPECT_EQ(p.all->at(2)->at("ok"), true);
}

TEST_F(TranscriptTest, ParserNamesTheLineOfTheEarliestWaitingCall) {
  TranscriptParser parser(root_, /*backfill=*/true);
  const std::string a = tl::call("a1", "Bash", {{"command", "make"}});
  const std::string b = tl::call("b1", "Bash", {{"command", "make test"}});
  // The second argument is the offset of the text's first byte. a1 therefore waits at 1000; b1,
  // further on, is completed within this text and never becomes the earliest.
  parser.parse(a + b + tl::result("b1"), 1000);
  EXPECT_EQ(parser.first_pending_line(), 1000);
  parser.parse(tl::call("c1", "Read", {}), 5000);
  EXPECT_EQ(parser.first_pending_line(), 1000);
  parser.parse(tl::result("a1"), 6000);
  // With a1 completed, the answer moves on to c1, the next call still waiting. It does not move to
  // 6000, where the last text began.
  EXPECT_EQ(parser.first_pending_line(), 5000);
  parser.parse(tl::result("c1"), 7000);
  EXPECT_EQ(parser.first_pending_line(), std::nullopt);
}

}  // namespace
}  // namespace tamberlow::event_journal
