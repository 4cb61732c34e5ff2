// Record aggregates, the story digest, the attempt tree and the connected
// record, over ledgers the tests write event by event.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/views_test_support.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace tamberlow::event_journal {
namespace {

using base::Json;
using testing::ViewsTest;
using testing::edges_of;

// The step numbers of a rendered trajectory window, in order.
std::vector<long long> window_steps(const std::string& block) {
  std::vector<long long> out;
  // Multiline mode lets ^ match at the start of every line, so one pass over the block finds all
  // its step headers; a "[step 3]" in the middle of a line is not counted.
  static const base::Regex step_line(R"(^\[step (\d+)\])", base::kMultiline);
  for (const base::Match& m : step_line.find_all(block)) out.push_back(std::stoll(m.str(1)));
  return out;
}

// A null `node` leaves the key out, so the views meet an edge that has no such member rather than
// one that holds null.
Json edge(const std::string& src, const std::string& rel, const std::string& dst, const Json& node = nullptr) {
  Json e = {{"src", src}, {"rel", rel}, {"dst", dst}};
  if (!node.is_null()) e["node"] = node;
  return e;
}

// Lets a test put its own edges in place of the graph. The source is set through a free function
// and so would outlast the test that set it; TearDown clears it, which the test that reads the
// real graph file relies on.
class DigestsTest : public ViewsTest {
 protected:
  void TearDown() override {
    set_graph_source(nullptr);
    ViewsTest::TearDown();
  }
  void use_edges(std::vector<Json> edges) {
    GraphEdges held = edges_of(std::move(edges));
    // The lambda captures `held` by value, since the local is gone by the time a view asks for the
    // edges.
    set_graph_source([held](std::string_view) { return held; });
  }
  // Events that match no question here. They keep the events under test apart, so that a
  // neighbouring step pulled in by one of them shows up as a number of its own.
  void filler(int n) {
    for (int i = 0; i < n; ++i) add("command", {{"cmd", "ls"}});
  }
  // Reduces the rendered record to its step numbers, so these tests check which events are chosen
  // and in what order, not their wording. A `cap` of nullopt lifts the limit on steps.
  std::vector<long long> connected(const std::string& q, std::optional<long long> cap = 40) {
    return window_steps(connected_record(mem_dir_, q, cap));
  }
};

TEST(Aggregates, QuestionsThatWantCounts) {
  for (const char* q : {"How many times did the tests fail?", "HOW OFTEN", "which files did we touch",
                        "what was changed in auth.py", "when did the error first appear", "between steps 3 and 9",
                        "list all commands", "all of the commits", "how did the parser\tchange"}) {
    // Case does not matter, and a tab may stand between the words of a phrase.
    EXPECT_TRUE(wants_aggregates(q)) << q;
  }
  // The near misses: "recount" must not match on the "count" inside it, and the last two show that
  // a phrase does not reach across a newline, though the same words on one line are accepted
  // above.
  for (const char* q : {"What is the build command?", "what does this do", "what happens on startup", "which one",
                        "recount", "", "what\nchanged", "how did the parser\nchange"}) {
    EXPECT_FALSE(wants_aggregates(q)) << q;
  }
}

TEST_F(DigestsTest, AggregatesWorkedExample) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, Json>> rows = {
      {"file_view", "Read", "path", "src/app.py", true}, {"file_edit", "Edit", "path", "src/app.py", true},
      {"command", "Bash", "cmd", "git status", true},    {"file_edit", "Edit", "path", "src/app.py", true},
      {"command", "Bash", "cmd", "git status", true},    {"test_run", "Bash", "cmd", "pytest -q", false},
      {"test_run", "Bash", "cmd", "pytest -q", true},    {"file_edit", "Edit", "path", "src/util.py", nullptr}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [ev, tool, key, value, ok] = rows[i];
    // Runs before the eighth row is added, so it sees seven events, one short of what the block
    // needs.
    if (i == 7) {
      EXPECT_EQ(activity_aggregates(mem_dir_), "");  // 7 events: no block
    }
    add(ev, {{"tool", tool}, {key, value}, {"ok", ok}, {"step", i + 1}});
  }
  // Git and pytest stand in for Bash because a command's verb is the first word of its text, and
  // what follows becomes the target. Of the eight rows, six are true and one false; the last has a
  // null outcome and counts as neither. Targets go by falling count, ties by first appearance:
  // "status" (step 3) comes before "-q" (step 6).
  EXPECT_EQ(activity_aggregates(mem_dir_),
            "## Record aggregates (mechanical tallies over the ENTIRE record — for how-many/how-often questions "
            "TRUST THESE COUNTS over any excerpt):\n"
            "· actions by type: Edit (3 times), git (2 times), pytest (2 times), Read (1 times)\n"
            "· recorded outcomes: 6 ok, 1 failed\n"
            "· src/app.py — 3 interactions (step 1: Read, step 2: Edit, step 4: Edit)\n"
            "· status — 2 interactions (step 3: git, step 5: git)\n"
            "· -q — 2 interactions (step 6: pytest — FAILED, step 7: pytest)\n"
            "· src/util.py — 1 interactions (step 8: Edit)");
  // A cap of 2 limits the targets alone: the heading, the actions line, the outcomes line and two
  // targets make 5 lines.
  EXPECT_EQ(base::split_lf(activity_aggregates(mem_dir_, 2)).size(), 5u);
}

TEST_F(DigestsTest, AggregatesVerbsTargetsAndCounts) {
  // The number 1 and the string "true" look like success but are not JSON booleans, so neither may
  // be tallied as an outcome.
  for (int i = 0; i < 15; ++i) add("file_view", {{"tool", "Read"}, {"path", "a.py"}, {"ok", i == 0 ? Json(1) : Json("true")}});
  add("command", {{"ev", nullptr}, {"tool", nullptr}});                            // 15: "?", no target
  add("command", {{"cmd", "supercalifragilisticexpialidocious --now"}});           // 16: cut verb
  add("command", {{"cmd", "git diff HEAD~1"}, {"path", "b.py"}});                  // 17: the path wins
  add("command", {{"cmd", "go to settings page"}});                                // 18
  add("command", {{"cmd", "cd /tmp"}});                                            // 19: no target
  add("command", {{"cmd", "./run.sh x"}});                                         // 20: no target
  add("command", {{"cmd", "  git diff HEAD~1  "}});                                // 21
  add("file_edit", {{"tool", "   "}, {"scaffold", 1}});                            // 22: a blank tool
  const std::vector<std::string> lines = base::split_lf(activity_aggregates(mem_dir_));
  // The heading, the actions line and five targets. The eight verbs are all listed, including
  // those of events that gave no target.
  ASSERT_EQ(lines.size(), 7u) << base::join(lines, "\n");
  // No event has an exact true or false outcome: no outcome line.
  EXPECT_EQ(lines[1],
            "· actions by type: Read (15 times), git (2 times), ? (1 times), supercalifragilisticexpi (1 times), "
            "go (1 times), cd (1 times), ./run.sh (1 times), file_edit (1 times)");
  // Twelve interactions are listed and the other 3 of the 15 are only counted, while the total in
  // front stays exact.
  EXPECT_EQ(lines[2],
            "· a.py — 15 interactions (step 0: Read, step 1: Read, step 2: Read, step 3: Read, step 4: Read, step 5: "
            "Read, step 6: Read, step 7: Read, step 8: Read, step 9: Read, step 10: Read, step 11: Read … +3 more)");
  EXPECT_EQ(lines[3], "· --now — 1 interactions (step 16: supercalifragilisticexpi)");
  EXPECT_EQ(lines[4], "· b.py — 1 interactions (step 17: git)");
  // The small word "to" is dropped from the target, and in the next line the target of "git diff
  // HEAD~1" ends before the "~".
  EXPECT_EQ(lines[5], "· settings page — 1 interactions (step 18: go)");
  EXPECT_EQ(lines[6], "· diff HEAD — 1 interactions (step 21: git)");
}

TEST_F(DigestsTest, StoryOfTheFixture) {
  // A record without events gives an empty string, not a row of bare headings.
  EXPECT_EQ(story_digest(mem_dir_), "");
  write_fixture();
  EXPECT_EQ(story_digest(mem_dir_),
            "## Causal chain (outcome transitions + responsible edits):\n"
            "· [step 2] pass→fail: test:pytest|tests/a.py\n"
            "  ↳ edit(s) between the two runs: [step 1] src/app.py\n"
            "· [step 3] fail→pass: test:pytest|tests/a.py\n"
            "  ↳ no edit between the runs (previous run of this command was at [step 2])\n"
            "\n"
            "## Net result (the LAST standing change per file — the record's final state of each touched file):\n"
            "[step 1] src/app.py\n"
            "    → x = 1\n"
            "\n"
            "## Final verification: [step 3] pytest tests/a.py → exit ok");
}

TEST_F(DigestsTest, StorySections) {
  add("tool", {{"tool", "think"}, {"result", ""}});                      // 0: no reasoning turn
  add("tool", {{"tool", "think"}, {"result", "line one\nline two"}});    // 1
  add("tool", {{"tool", "think"}, {"result", std::string(800, 'r')}});   // 2
  // With these there are nine turns that have text, more than the digest shows by default.
  for (int i = 3; i < 10; ++i) add("tool", {{"tool", "think"}, {"result", fmt::format("t{}", i)}});
  run("pytest tests/b.py", true);                                        // 10
  edit("a.py", "a");                                                     // 11
  add("file_edit", {{"new", "x"}, {"scaffold", 1}});                     // 12: no path
  edit("b.py", "b");                                                     // 13
  add("file_create", {{"path", "c.py"}, {"new", "c"}});                  // 14
  run("pytest tests/b.py", false);                                       // 15
  run("pytest tests/b.py", true, {{"result", "   "}});                   // 16: no edit since 15
  // The edit shares its step number with the last run, and the span between two runs leaves out
  // its ends, so it must not be named as a cause of the change from 15 to 16.
  edit("d.py", "d", {{"step", 16}});                                     // 17, numbered 16: on the bound
  const std::vector<std::string> parts = base::split_on(story_digest(mem_dir_), "\n\n");
  ASSERT_EQ(parts.size(), 4u);
  // The empty turn 0 takes no place among the six shown, so the list runs from step 1 to 6 and
  // turns 7 to 9 are left off. Line breaks become ⏎ to keep each turn on one line.
  EXPECT_EQ(parts[0], "## The record's own reasoning (all analysis turns):\n[step 1] line one⏎line two\n[step 2] " +
                          std::string(700, 'r') + " … [cut: 700 of 800 characters]\n[step 3] t3\n[step 4] t4\n"
                          "[step 5] t5\n[step 6] t6");
  // The edit without a path is still listed, as "?", so the reader learns that something changed
  // between the runs.
  EXPECT_EQ(parts[1],
            "## Causal chain (outcome transitions + responsible edits):\n"
            "· [step 15] pass→fail: test:pytest|tests/b.py\n"
            "  ↳ edit(s) between the two runs: [step 12] ?, [step 13] b.py, [step 14] c.py\n"
            "· [step 16] fail→pass: test:pytest|tests/b.py\n"
            "  ↳ no edit between the runs (previous run of this command was at [step 15])");
  EXPECT_TRUE(base::starts_with(parts[2], "## Net result")) << parts[2];
  EXPECT_EQ(parts[3], "## Final verification: [step 16] pytest tests/b.py → exit ok");
  // Without a limit the 800 characters come whole; the newline right after them shows that no cut
  // note was added.
  EXPECT_NE(base::split_on(story_digest(mem_dir_, std::nullopt), "\n\n")[0].find("[step 2] " + std::string(800, 'r') + "\n"),
            std::string::npos);
}

TEST_F(DigestsTest, StoryOnlyNetResultAndOutputTail) {
  edit("a.py", "a");
  // With no reasoning turns and no runs, the other sections are left out along with their
  // headings.
  EXPECT_TRUE(base::starts_with(story_digest(mem_dir_), "## Net result")) << story_digest(mem_dir_);
  std::string out = "   ";
  for (int i = 0; i < 100; ++i) out += "line " + std::to_string(i % 10) + "\n";
  run("pytest -q", true);
  // A null outcome is told as a non-zero exit, and the empty `result` makes the digest take the
  // output from `obs`. The command has 10 + 130 = 140 characters, so its cut at 120 leaves 110 of
  // the k's.
  run("pytest -q " + std::string(130, 'k'), nullptr, {{"result", ""}, {"obs", out + "  "}});
  const std::vector<std::string> parts = base::split_on(story_digest(mem_dir_), "\n\n");
  // The lengths are taken after stripping: 100 lines of 7 characters less the final newline leave
  // 699, of which the last 240 are shown. The negative start counts from the end, and 1 << 30 lies
  // beyond the end of the text.
  const std::string tail = base::replace_all(base::cp_slice(base::strip(out), -240, 1 << 30), "\n", "⏎");
  EXPECT_EQ(parts.back(), "## Final verification: [step 2] pytest -q " + std::string(110, 'k') +
                              " … [cut: 120 of 140 characters] → exit non-zero — output tail: [cut: the last 240 of " +
                              std::to_string(base::cp_len(base::strip(out))) + " characters] … " + tail);
}

TEST_F(DigestsTest, AttemptTree) {
  EXPECT_EQ(attempts_digest(mem_dir_), "");
  add("file_edit", {{"new", "pathless"}});
  // An edit that names no file starts no branch.
  EXPECT_EQ(attempts_digest(mem_dir_), "");
  edit("x.py", "first", {{"step", 3}});
  // No run and no other file comes between this edit and the one at step 3, so the two form one
  // branch, 3-9, which shows the later change.
  edit("x.py", "a\nb", {{"step", 9}});
  run("pytest t.py", true, {{"step", 10}});
  run("pytest t.py", false, {{"step", 12}});
  run("pytest t.py", true, {{"step", 14}});
  edit("x.py", std::string(400, 'n'), {{"step", 16}});
  // Going from A to B and back gives three branches, not two: an edit of another file ends the
  // current one. The failure at step 23 then settles all three, and the first A branch is also
  // superseded by the second.
  edit("A.py", "", {{"step", 20}});
  edit("B.py", "", {{"step", 21}});
  edit("A.py", "", {{"step", 22}});
  run("pytest t.py", false, {{"step", 23}});
  edit("z.py", "", {{"step", 30}});
  run("pytest t.py", true, {{"step", 31}});
  edit("w.py", "", {{"step", 40}});
  // The pass at step 10, the command's first run, does not settle branch 3-9; the failure at 12
  // does, and the pass at 14 does not undo it. The edit at 30 is verified because the command goes
  // from failing at 23 to passing at 31. No run follows step 40, so that branch stays open. Edits
  // with empty new text get no change line.
  EXPECT_EQ(attempts_digest(mem_dir_),
            "## Attempt tree (each branch: what was tried, and its fate):\n"
            "· steps 3-9 x.py -> FAILED (test still failing at step 12) — superseded by a later branch on the same file\n"
            "    change: a⏎b\n"
            "· steps 16-16 x.py -> FAILED (test still failing at step 23)\n"
            "    change: " + std::string(300, 'n') + " … [cut: 300 shown; the record keeps the first 400 characters]\n"
            "· steps 20-20 A.py -> FAILED (test still failing at step 23) — superseded by a later branch on the same file\n"
            "· steps 21-21 B.py -> FAILED (test still failing at step 23)\n"
            "· steps 22-22 A.py -> FAILED (test still failing at step 23)\n"
            "· steps 30-30 z.py -> VERIFIED (test flipped to pass at step 31) — SURVIVING branch (last standing change)\n"
            "· steps 40-40 w.py -> open");
  // Without a limit the change is shown in full, past the default 300 characters.
  EXPECT_NE(attempts_digest(mem_dir_, std::nullopt).find(std::string(400, 'n')), std::string::npos);
}

TEST_F(DigestsTest, AttemptTreeShowsTheFirst14Branches) {
  // Alternating two files makes every edit a branch of its own, 15 in all, one more than is shown.
  for (int i = 0; i < 15; ++i) edit(fmt::format("f{}.py", i % 2), "");
  const std::vector<std::string> lines = base::split_lf(attempts_digest(mem_dir_));
  ASSERT_EQ(lines.size(), 15u);
  // Step 12 is superseded by the f0.py edit at step 14, which is itself beyond the 14 shown: a
  // branch's fate is worked out over all branches before the list is cut.
  EXPECT_EQ(lines[13], "· steps 12-12 f0.py -> open — superseded by a later branch on the same file");
  EXPECT_EQ(lines[14], "· steps 13-13 f1.py -> open");
}

// Holds the scanner to the pattern that defines its results, on random text from a fixed seed so
// that a failure repeats. The second argument used further down limits the number of results: with
// 3, "main.py" is dropped as the fourth match, "b2.py" having failed for its short stem.
TEST(FileFragments, SameMatchesAsThePattern) {
  const base::Regex oracle(kFileFragPattern);
  // The dot is listed twice to make near-matches common. The multi-byte letters, the digit from
  // another script, the combining mark and the lone invalid byte test where the two might differ
  // on what a word character is.
  const std::vector<std::string> alphabet = {"a", "b", "Z", "_", "1", ".", ".", "/", "-", " ", "\n",
                                             "é", "ß", "Ω", "٣", "\u0301", "·", "\xff", "py"};
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string q;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) q += alphabet[rng() % alphabet.size()];
    std::vector<std::string> want;
    for (const base::Match& m : oracle.find_all(q)) want.push_back(m.str());
    ASSERT_EQ(file_fragments(q), want) << q;
  }
  // Three characters before the dot at least.
  EXPECT_EQ(file_fragments("see aa1.py, b2.py, cc3.tar.gz, dd4.python and main.py", 3),
            (std::vector<std::string>{"aa1.py", "cc3.tar.gz", "dd4.pyth"}));
  // A long run without a qualifying dot, then one that qualifies at its end.
  std::string run;
  // Builds 400,000 characters in which each dot is followed by a slash and so starts no extension.
  // A scanner that began again at every character of the run would take time that grows with the
  // square of its length.
  for (int i = 0; i < 100000; ++i) run += "ab./";
  EXPECT_TRUE(file_fragments(run + " x").empty());
  EXPECT_EQ(file_fragments(run + "x.py"), std::vector<std::string>{run + "x.py"});
}

TEST_F(DigestsTest, ConnectedRecordWalksPrecedesThreeHops) {
  EXPECT_EQ(connected_record(mem_dir_, "step 0"), "");
  const std::vector<std::pair<std::string, int>> at = {{"a", 0}, {"b", 3}, {"c", 6}, {"d", 9}, {"e", 12}};
  for (const auto& [tid, step] : at) {
    while (count_ < step) filler(1);
    // The loop has filled the record up to `step`, so this event gets exactly that number, and its
    // tid is what the edges below name.
    add("command", {{"cmd", "ls"}, {"tid", tid}});
  }
  // The graph file itself, through the default source.
  const std::string graph = relation_web::graph_path(mem_dir_);
  for (const char* pair : {"ab", "bc", "cd", "de"}) {
    ASSERT_TRUE(relation_web::append_edge(graph, relation_web::new_edge(std::string(1, pair[0]), "precedes",
                                                                        std::string(1, pair[1]))));
  }
  // A named step seeds itself and, as a relevant event, the step after it.
  EXPECT_EQ(connected("what about step 0"), (std::vector<long long>{0, 1, 2, 3, 6, 9}));
  // The walk also follows edges backwards: from e at 12 it reaches d, c and b, while a at 0 is a
  // fourth hop and stays out, just as 12 did from step 0. Step 11 comes in as a neighbour.
  EXPECT_EQ(connected("what about step 12"), (std::vector<long long>{3, 6, 9, 11, 12}));
  // The cap keeps the earliest steps of the sorted result, even when that drops the step the
  // question named.
  EXPECT_EQ(connected("what about step 12", 2), (std::vector<long long>{3, 6}));
  EXPECT_EQ(connected_record(mem_dir_, "what about step 12", 0), "");
  EXPECT_EQ(connected("nothing named here"), std::vector<long long>{});
  // A step number beyond the record seeds nothing.
  EXPECT_EQ(connected("step 400 only"), std::vector<long long>{});
}

TEST_F(DigestsTest, ConnectedRecordCausesBridgesAndFailures) {
  add("file_edit", {{"path", "src/dates.py"}, {"symbol", "parse_dates"}, {"new", "v1"}});  // 0: the seed
  filler(3);
  add("file_edit", {{"path", "src/fix.py"}, {"symbol", "fix_helper"}, {"new", "f"}});      // 4
  filler(3);
  add("file_view", {{"path", "src/auth.py"}});                                             // 8
  filler(3);
  add("command", {{"cmd", "ls"}, {"tid", "far"}});                                         // 12
  filler(3);
  add("tool", {{"tool", "think"}, {"new", "hmm"}});                                        // 16: always in
  const std::string q = "why did the auth flow break at step 0";
  EXPECT_EQ(connected(q), (std::vector<long long>{0, 1, 2, 16}));

  // Neither end of this edge names the seed. Its `node` does, once the blanks around it are
  // trimmed, and that is what brings in step 4, whose symbol is the edge's source.
  const Json caused = edge("fix_helper", "caused_fix", "unrelated", " parse_dates ");
  // Joined to the question by the word "auth" in spite of the capitals, this leads to step 8
  // through the trimmed path.
  const Json bridge = edge("The AUTH module", "implemented_in", " src/auth.py ");
  const Json hop = edge("t0", "precedes", "far");
  use_edges({caused, bridge, hop});
  // Steps 4, 8 and 12 come from one edge each and without their neighbours: 3, 5, 7, 9, 11 and 13
  // are absent.
  EXPECT_EQ(connected(q), (std::vector<long long>{0, 1, 2, 4, 8, 12, 16}));

  // The fifth edge is no record: the causes before it still count.
  use_edges({caused, edge("x", "other", "y"), edge("x", "other", "y"), edge("x", "other", "y"), Json::array({1}),
             bridge, hop});
  // The bridge and the hop stand after the bad entry and are lost, so 8 and 12 are missing.
  EXPECT_EQ(connected(q), (std::vector<long long>{0, 1, 2, 4, 16}));
  // A source that throws must cost only what the edges would have added; the question still gets
  // the steps found without them.
  set_graph_source([](std::string_view) -> GraphEdges { throw std::runtime_error("graph unreadable"); });
  EXPECT_EQ(connected(q), (std::vector<long long>{0, 1, 2, 16}));
  EXPECT_EQ(connected(q, std::nullopt), (std::vector<long long>{0, 1, 2, 16}));
}

TEST_F(DigestsTest, ConnectedRecordFileFragmentsAndSiblings) {
  add("file_edit", {{"path", "src/main.py"}, {"new", "1"}});     // 0
  filler(3);
  // Found by "main.py", since a fragment may match anywhere in a path: do-main.py-c contains it.
  // The "Main.py" at step 8 is not found, because case counts here.
  add("file_view", {{"path", "src/domain.pyc"}});                // 4
  filler(3);
  add("file_view", {{"path", "src/Main.py"}});                   // 8
  filler(3);
  for (int i = 0; i < 14; ++i) {                                 // 12..25, edits 12, 14, ..., 24
    if (i % 2 == 0) {
      edit("src/main.py", fmt::format("v{}", i));
    } else {
      filler(1);
    }
  }
  filler(5);
  add("test_run", {{"cmd", "pytest"}, {"path", "src/main.py"}});  // 31: a sibling beyond the first 12
  // Each match brings the step before and after it, which fills the odd numbers between the edits
  // and adds 11, 25 and 30. Steps 7 to 9 and 26 to 29 touch no match and stay out.
  EXPECT_EQ(connected("what happened in main.py", std::nullopt),
            (std::vector<long long>{0, 1, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31}));
  // Only the first few file names of a question are looked up; "main.py" is the fifth here and is
  // passed over, and the four before it match nothing.
  EXPECT_EQ(connected("look at xx1.py xx2.py xx3.py xx4.py and main.py"), std::vector<long long>{});
}

}  // namespace
}  // namespace tamberlow::event_journal
