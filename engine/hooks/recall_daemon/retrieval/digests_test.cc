/*
 * Checks what retrieval's causal, state and event-evidence digests say about small ledgers. A test
 * appends events through the fixture's helpers, which all end in add(), and then asks a question
 * about the same directory. The step numbers in the expected answers are the events' places in the
 * ledger, so adding, dropping or moving a helper call renumbers everything after it. Answers are
 * mostly compared as whole strings, bullets and marks included, so a change of wording in a digest
 * has to be made here too; the last two tests look at lines and counts instead.
 */
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace tamberlow::recall_daemon::testing {
namespace {

// Ledgers written line by line; steps count from 0 in ledger order.
class DigestsTest : public StoreTest {
 protected:
  // The directory has to exist before the first add(), which appends to a ledger file inside it;
  // the file itself appears only with the first event.
  void SetUp() override {
    StoreTest::SetUp();
    event_journal::_clear_ledger_memo();
    ASSERT_TRUE(base::make_dirs(mem_dir()));
  }
  std::string ledger_dir() const { return mem_dir(); }
  // Writes one event. count_ gives both its minute and its tid, so step 7 is stamped 14:07 and
  // called t7; from the 61st event on the minute would no longer be a valid one. The given fields
  // go in last and replace a default of the same key.
  void add(const std::string& ev, const Json& fields) {
    Json e = {{"ev", ev}, {"tool", "Bash"}};
    char at[32];
    std::snprintf(at, sizeof at, "2025-03-01T14:%02d:00", count_);
    e["at"] = at;
    e["tid"] = fmt::format("t{}", count_++);
    for (auto it = fields.begin(); it != fields.end(); ++it) e[it.key()] = it.value();
    // One compact object and a line feed per event keeps one event per line. A failed ASSERT
    // leaves only this helper, and the test goes on.
    ASSERT_TRUE(base::append_locked(ledger_dir() + "/ledger.jsonl", base::dump_compact(e) + "\n"));
  }
  void run(const std::string& cmd, bool ok) { add("test_run", {{"cmd", cmd}, {"ok", ok}}); }
  void cmd(const std::string& c) { add("command", {{"cmd", c}, {"ok", true}}); }
  // The named arguments are set after `extra` is copied, so they win over the same keys there. The
  // edit is always recorded as accepted; a refused one has to go through add().
  void edit(const std::string& path, const std::string& old_text, const std::string& new_text, const Json& extra = Json::object()) {
    Json f = extra;
    f["path"] = path;
    f["old"] = old_text;
    f["new"] = new_text;
    f["ok"] = true;
    add("file_edit", f);
  }
  void create(const std::string& path, const std::string& text) {
    add("file_create", {{"path", path}, {"new", text}, {"ok", true}});
  }
  std::string causal(const std::string& q) {
    return engine.for_tests().retrieval._ledger_causal_digest(ledger_dir(), q);
  }
  std::string state(const std::string& q, bool verbose) {
    return engine.for_tests().retrieval._ledger_state_digest(ledger_dir(), q, verbose);
  }

  // 0 ls, 1 pwd, 2 create src/app.py, 3 a = 1 -> a = 10, 4..7 ls, 8 b = 2 -> b = 20.
  void state_ledger() {
    // The steps named above hold only on an empty ledger, so a test calls this before it adds
    // anything else.
    cmd("ls");
    cmd("pwd");
    create("src/app.py", "a = 1\nb = 2\n");
    edit("src/app.py", "a = 1", "a = 10");
    // These fill steps 4 to 7, so a question about step 4 falls between the two edits, at 3 and 8.
    for (int i = 0; i < 4; ++i) cmd("ls");
    edit("src/app.py", "b = 2", "b = 20");
  }

 private:
  // The next event's step. GoogleTest makes a new fixture object for each test, so each ledger
  // starts at 0 again.
  int count_ = 0;
};

TEST_F(DigestsTest, CausalDigestNamesTheFlipAndTheLastDurableEditBeforeIt) {
  EXPECT_EQ(causal("what change fixed the tests?"), "");  // no ledger
  run("pytest -q", false);
  // Two lines of new text, to show that the digest puts them on one line with ⏎ for the break.
  edit("src/api.py", "", "return compute()\n# fixed");
  run("pytest -q", true);
  EXPECT_EQ(causal("what change fixed the tests?"),
            "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
            "· FIXED at step 2: `test:pytest|` went fail→pass\n"
            "  ↳ last durable edit before it: [step 1] src/api.py — return compute()⏎# fixed");
  // A named file without flips of its own: every run's flips count.
  EXPECT_EQ(causal("what fixed other.py?"), causal("what change fixed the tests?"));
}

// The runs flip at steps 1, 3, 5, 6 and 7, and only 5, 6 and 7 are reported. No edit follows step
// 4, so all three name that one; it has neither path nor symbol and shows as "?".
TEST_F(DigestsTest, CausalDigestShowsTheLastThreeFlipsWithSymbolAndUnknownEdits) {
  run("pytest -q", true);
  run("pytest -q", false);                                  // 1 BROKE
  add("file_edit", {{"symbol", "compute"}, {"new", ""}, {"ok", true}});  // 2
  run("pytest -q", true);                                   // 3 FIXED
  add("file_edit", {{"new", std::string(130, 'x')}, {"ok", true}});     // 4
  run("pytest -q", false);                                  // 5 BROKE
  run("pytest -q", true);                                   // 6 FIXED
  run("pytest -q", false);                                  // 7 BROKE
  // The question asks only what broke, yet the fix at step 6 is listed as well: the flips are not
  // filtered by direction.
  const std::string d = causal("what broke the build?");
  // The edit's text is cut, and says so.
  const std::string edit = std::string(120, 'x') + " … [cut: 120 of 130 characters]";
  EXPECT_EQ(d,
            "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
            "· BROKE at step 5: `test:pytest|` went pass→fail\n"
            "  ↳ last durable edit before it: [step 4] ? — " + edit + "\n"
            "· FIXED at step 6: `test:pytest|` went fail→pass\n"
            "  ↳ last durable edit before it: [step 4] ? — " + edit + "\n"
            "· BROKE at step 7: `test:pytest|` went pass→fail\n"
            "  ↳ last durable edit before it: [step 4] ? — " + edit);
}

// The flip at step 1 has no edit before it and so gets no "↳" line. The edit at step 2 has no
// path, so its symbol stands in, and its empty text leaves out the dash and what would follow.
TEST_F(DigestsTest, CausalDigestSymbolEditAndNoEditBeforeTheFlip) {
  run("pytest -q", true);
  run("pytest -q", false);
  add("file_edit", {{"symbol", "compute"}, {"new", ""}, {"ok", true}});
  run("pytest -q", true);
  EXPECT_EQ(causal("what broke it?"),
            "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
            "· BROKE at step 1: `test:pytest|` went pass→fail\n"
            "· FIXED at step 3: `test:pytest|` went fail→pass\n"
            "  ↳ last durable edit before it: [step 2] compute");
}

TEST_F(DigestsTest, StateAsOfAStepReplaysTheFileAndNamesLaterEdits) {
  state_ledger();
  // Replay stops at step 4: the created text with the edit of step 3 applied gives a = 10, while b
  // stays 2 because its edit comes at step 8.
  EXPECT_EQ(state("what did src/app.py contain at step 4", true),
            "STATE AS OF STEP 4 (exact, replayed from the event record):\n"
            "· as of step 4 — last edit to src/app.py was at step 3\n"
            "  BRANCH: src/app.py was modified again later at step 8 — the state shown above is the literal "
            "as-of-step-4 value, not the final one.\n"
            "  src/app.py at step 4 contains: a = 10⏎b = 2⏎");
  // Leading zeros, any case; a file not yet edited, with and without a first edit.
  EXPECT_EQ(state("Step 0001 for src/app.py and lib/x.py", false),
            "STATE AS OF STEP 1 (exact, replayed from the event record):\n"
            "· src/app.py was NOT yet modified as of step 1 (first edit at step 2)\n"
            "· lib/x.py was NOT yet modified as of step 1");
  // No edit at or before step 0 and no file: the latest state instead.
  EXPECT_EQ(state("what was there at step 0", true),
            "LATEST STATE (exact, from the event record):\n"
            "· last edit: src/app.py at step 2\n"
            "· last edit: src/app.py at step 3\n"
            "· last edit: src/app.py at step 8");
  EXPECT_EQ(state("how is the parser", false), "");
  // Of the three changes at steps 2, 3 and 8 only the latest two are listed, so the creation drops
  // out.
  EXPECT_EQ(state("the latest of src/app.py", false),
            "LATEST STATE (exact, from the event record):\n"
            "· last edit to src/app.py at step 3\n"
            "· last edit to src/app.py at step 8");
}

// A replayed text that is not the file's whole text says why, as file_at
// does; a replay stopped at an edit it could not apply shows no text.
TEST_F(DigestsTest, StateAsOfAStepSaysWhenTheReplayIsNotTheWholeFile) {
  // Exactly the limit: a text of 400 characters looks the same as a longer one cut there, so the
  // replay has to report it as possibly incomplete.
  const std::string full = std::string(400, 'w');  // as long as the ledger keeps
  create("big.py", full);                         // 0
  edit("part.py", "a = 1", "a = 2");              // 1: never seen created
  edit("both.py", "x", full);                     // 2
  create("stop.py", "s = 1\n");                  // 3
  edit("stop.py", "s = 9", "s = 2");              // 4: its old text is not there
  const std::string cut = "the ledger keeps only the first 400 characters of a created file and of each edit, "
                          "and this replay used a text cut there";
  const std::string region =
      "the ledger did not see it created, so this is only what its recorded edits wrote, from the first one on";
  // A second, separate cut: the state line shows 220 characters of the replayed text, whatever the
  // ledger itself kept.
  const std::string shown = std::string(220, 'w') + " … [cut: 220 of 400 characters]";
  // Step 4 is the last event, so no row has a line about later edits. When both reasons apply, the
  // cut comes first and "; " joins them.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"big.py", "· as of step 4 — last edit to big.py was at step 0\n"
                 "  big.py at step 4 contains: " + shown + " [not the whole file: " + cut + "]"},
      {"part.py", "· as of step 4 — last edit to part.py was at step 1\n"
                  "  part.py at step 4 contains: a = 2 [not the whole file: " + region + "]"},
      {"both.py", "· as of step 4 — last edit to both.py was at step 2\n"
                  "  both.py at step 4 contains: " + shown + " [not the whole file: " + cut + "; " + region + "]"},
      {"stop.py", "· as of step 4 — last edit to stop.py was at step 4"},
  };
  for (const auto& [file, want] : rows) {
    EXPECT_EQ(state("what did " + file + " contain at step 4", false),
              "STATE AS OF STEP 4 (exact, replayed from the event record):\n" + want);
  }
}

// An edit the host refused changed nothing: no state line names it as the
// last edit, a later edit, a first edit or the edit before a flip.
TEST_F(DigestsTest, AnEditTheHostRefusedIsNoEdit) {
  create("src/app.py", "a = 1\n");                                  // 0
  run("pytest -q", false);                                           // 1
  edit("src/app.py", "a = 1", "a = 2");                              // 2
  // Written with add() because edit() and create() always set ok to true.
  add("file_edit", {{"path", "src/app.py"}, {"old", "a = 2"}, {"new", "a = 3"}, {"ok", false}});  // 3 refused
  add("file_create", {{"path", "docs/x.py"}, {"new", "x"}, {"ok", false}});  // 4 refused
  run("pytest -q", true);                                            // 5
  // Neither refused event shows: there is no branch line for step 3, and docs/x.py is given no
  // first edit at step 4.
  EXPECT_EQ(state("what did src/app.py and docs/x.py contain at step 2", true),
            "STATE AS OF STEP 2 (exact, replayed from the event record):\n"
            "· as of step 2 — last edit to src/app.py was at step 2\n"
            "  src/app.py at step 2 contains: a = 2⏎\n"
            "· docs/x.py was NOT yet modified as of step 2");
  EXPECT_EQ(state("the latest of src/app.py", false),
            "LATEST STATE (exact, from the event record):\n"
            "· last creation of src/app.py at step 0\n"
            "· last edit to src/app.py at step 2");
  EXPECT_EQ(state("what is the state now", true),
            "LATEST STATE (exact, from the event record):\n"
            "· last edit: src/app.py at step 0\n"
            "· last edit: src/app.py at step 2\n"
            "· tests: `test:pytest|` went fail→pass at step 5");
  // The refused events at 3 and 4 lie nearer to the flip, but the edit at step 2 is the one named.
  EXPECT_EQ(causal("what fixed the tests?"),
            "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
            "· FIXED at step 5: `test:pytest|` went fail→pass\n"
            "  ↳ last durable edit before it: [step 2] src/app.py — a = 2");
}

TEST_F(DigestsTest, LatestStateKeepsTheFirstSixLines) {
  state_ledger();
  // Steps 9 and 10 make a flip, which would add a tests line if the six lines were not already
  // used up.
  run("pytest -q", false);
  run("pytest -q", true);
  const std::string d = state("'pytest -q' in src/app.py and app.py now", true);
  const std::vector<std::string> lines = base::split_lf(d);
  // The title and six lines. This is an ASSERT because lines[0] is read next.
  ASSERT_EQ(lines.size(), 7u) << d;
  EXPECT_EQ(lines[0], "LATEST STATE (exact, from the event record):");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("· tests", 0), std::string::npos) << d;
}

TEST_F(DigestsTest, EventRecallAddsAtMostFiveEventsThatReadLikeTheQuestion) {
  // Twelve events, more than the five that may be added, so that the limit shows.
  for (int i = 0; i < 12; ++i) cmd("make target" + std::to_string(i));
  auto events_of = [&](const std::string& q) {
    std::vector<std::string> lines =
        base::split_lf(engine.for_tests().retrieval._event_evidence_block(ledger_dir(), q));
    if (!lines.empty()) lines.erase(lines.begin());  // the title
    return lines;
  };
  // An embedder that fails leaves the relevant events alone.
  engine.for_tests().models._embedder.with([](Embedder& e) {
    // The body only throws, so the return type must be written out; it would be deduced as void.
    e = [](const std::vector<std::string>&) -> std::optional<std::vector<Embedding>> {
      throw std::runtime_error("the embedder is down");
    };
  });
  // Taken while the embedder fails, this is the baseline the later answer must begin with.
  const std::vector<std::string> relevant = events_of("what did make target3 do");
  ASSERT_FALSE(relevant.empty());
  EXPECT_TRUE(events_of("zebra quokka").empty());  // no word in common, nothing to top up from

  // A working one: a question sharing no word with any event gets five of
  // them; the relevant events keep their places in front, and no more than
  // five follow them.
  bind_hashing(engine);
  EXPECT_EQ(events_of("zebra quokka").size(), 5u);
  const std::vector<std::string> with_relevant = events_of("what did make target3 do");
  // Must hold before std::equal, which reads as many elements of the second list as the first one
  // has.
  ASSERT_GE(with_relevant.size(), relevant.size());
  EXPECT_TRUE(std::equal(relevant.begin(), relevant.end(), with_relevant.begin()));
  EXPECT_LE(with_relevant.size(), relevant.size() + 5);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
