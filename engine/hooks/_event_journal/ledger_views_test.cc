/*
 * Checks the ledger's text views against exact strings and step lists. Most tests append records
 * through the helpers of ViewsTest, call a view on mem_dir_ and compare what comes back. A record
 * without a step of its own gets its place in time order as its step, so the order of the add,
 * edit and run calls fixes the numbers the expectations name, and a call put in the middle shifts
 * those after it. Records from pack_records reach the renderers directly and can lack a step. The
 * last test runs the views while another thread appends to the ledger.
 */
#include "engine/hooks/_event_journal/ledger_views.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/views_test_support.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace tamberlow::event_journal {
namespace {

using base::Json;
using testing::ViewsTest;

TEST(ViewTerms, TermsAndStepNumbers) {
  using Terms = std::set<std::string>;
  // In the fourth row the colon ends "src/app.py", and "in" and "12" are dropped for having two
  // characters. In the last one "é" is outside the class of term characters even in lower case, so
  // the run starts after it and "cole" is left.
  const std::vector<std::pair<std::string, Terms>> terms = {
      {"", {}},
      {"ok?", {}},
      {"ab cd", {}},
      {"Why did test_foo fail in src/app.py:12?", {"why", "did", "test_foo", "fail", "src/app.py"}},
      {"Foo-Bar FOO", {"foo", "bar"}},
      {"École", {"cole"}},
  };
  for (const auto& [text, want] : terms) EXPECT_EQ(_terms(text), want) << text;

  // A list goes on over a comma, "and" or "&", but not over a comma followed by "and": "steps 2,3,
  // and 9" stops at 3. A range gives its first number only. The last two rows stand on either side
  // of the sentinel: a number too large for 64 bits becomes STEP_PAST_RANGE, while the value one
  // below LLONG_MAX is still read exactly.
  const std::vector<std::pair<std::string, std::vector<long long>>> steps = {
      {"", {}},
      {"what happened at step 12?", {12}},
      {"Steps 3, 4 and 7", {3, 4, 7}},
      {"STEP 5 & 6", {5, 6}},
      {"steps 3and4", {3, 4}},
      {"steps 2,3, and 9", {2, 3}},
      {"step 3 and step 3", {3, 3}},
      {"steps 1-5", {1}},
      {"step12, step #4, footsteps 3", {}},
      {"step 007", {7}},
      {"step ٣٤", {34}},
      {"step 123456789012345678901234567890", {STEP_PAST_RANGE}},
      {"step 9223372036854775806", {9223372036854775806LL}},
  };
  for (const auto& [text, want] : steps) EXPECT_EQ(step_nums(text), want) << text;
}

TEST_F(ViewsTest, FixtureReadsBackExactly) {
  write_fixture();
  LedgerQuery all;
  all.limit = 0;
  const LedgerQueryResult read = query(mem_dir_, all);
  // The two labels are padded to the same width, so the three spaces after "added:" belong to the
  // label and not to the text of the edit. The line break inside the removed text shows as one
  // mark, which keeps the record's line whole.
  EXPECT_EQ(render_block(read.events, read.coverage),
            "## Activity record (exact, parsed from tool calls)\n"
            "· [step 0 · 2024-05-02 14:00] $ pytest -x tests/a.py\n"
            "· [step 1 · 2024-05-02 14:01] edited src/app.py :: parse_dates()\n"
            "    - removed: a⏎b\n"
            "    + added:   x = 1\n"
            "· [step 2 · 2024-05-02 14:02] $ cd /repo && python -m pytest tests/a.py -q > out.txt — FAILED\n"
            "· [step 3 · 2024-05-02 14:03] $ pytest tests/a.py");
  EXPECT_EQ(render_block({}, read.coverage),
            "(no matching events in captured activity 2024-05-02T14:00:00 → 2024-05-02T14:03:00 — 4 events observed; "
            "capture may have gaps, so this is 'not seen', not 'never happened')");

  // The three test runs are written differently, with a flag, a `cd` and a redirect, yet share the
  // signature `test:pytest|tests/a.py`. That makes pass, fail, pass one sequence with two flips,
  // at steps 2 and 3. Comparing the dumped text also pins the order of the keys.
  const FlipsResult f = flips(mem_dir_);
  ASSERT_EQ(f.transitions.size(), 2u);
  EXPECT_EQ(f.transitions[0].dump(),
            R"({"at":"2024-05-02T14:02:00","cmd":"test:pytest|tests/a.py","from":"pass","to":"fail",)"
            R"("since":"2024-05-02T14:00:00","step":2,"since_step":0})");
  EXPECT_EQ(f.transitions[1].dump(),
            R"({"at":"2024-05-02T14:03:00","cmd":"test:pytest|tests/a.py","from":"fail","to":"pass",)"
            R"("since":"2024-05-02T14:02:00","step":3,"since_step":2})");
  EXPECT_EQ(render_flips(f.transitions, f.coverage),
            "## Outcome transitions (exact — when things broke or got fixed)\n"
            "· [2024-05-02 14:02] BROKE: `test:pytest|tests/a.py` (pass → fail; previous state since 2024-05-02 14:00)\n"
            "· [2024-05-02 14:03] FIXED: `test:pytest|tests/a.py` (fail → pass; previous state since 2024-05-02 14:02)");

  // Radius 0 takes the anchors' own steps and no neighbours, so steps 0 and 3 are absent.
  const LedgerQueryResult w = step_window(mem_dir_, Json::array({1, 2}), 0);
  EXPECT_EQ(render_step_window(w.events),
            "## Trajectory window (exact turns, in order, around the relevant steps)\n"
            "[step 1] file_edit: src/app.py [ok]\n"
            "    → x = 1\n"
            "[step 2] test_run: cd /repo && python -m pytest tests/a.py -q > out.txt [FAILED]");

  EXPECT_EQ(durable_changes(mem_dir_),
            "## Net result (the LAST standing change per file — the record's final state of each touched file):\n"
            "[step 1] src/app.py\n"
            "    → x = 1");

  // With a single term found, one event showing it is enough for the closing "together" line,
  // which therefore names step 1 as well.
  EXPECT_EQ(render_first_seen(first_seen(mem_dir_, "when was parse_dates first edited")),
            "## First evidence in the record (earliest step showing each term):\n"
            "· 'parse_dates' first appears at [step 1] file_edit: src/app.py\n"
            "· FIRST event showing these together (the discovery moment): [step 1] file_edit: src/app.py");
  EXPECT_EQ(render_first_seen(first_seen(mem_dir_, "how did the agent first discover the cause")), "");

  // The question names step 2 only; step 3 is there because the step after a named one is taken
  // too. Here that shows the run that passed again.
  const LedgerQueryResult rel = relevant_events(mem_dir_, "what broke at step 2");
  EXPECT_EQ(steps(rel.events), (std::vector<long long>{2, 3}));
  EXPECT_EQ(render_events_block(rel.events),
            "## Relevant recorded activity (exact — the actual captured events)\n"
            "· [step 2] [2024-05-02 14:02] test_run: `cd /repo && python -m pytest tests/a.py -q > out.txt` [failed]\n"
            "· [step 3] [2024-05-02 14:03] test_run: `pytest tests/a.py` [ok]");
}

// With no events there is no observed range, so both its ends print as None. The renderers that
// take a coverage must still return a sentence, while the views without one return an empty text
// or an empty list.
TEST_F(ViewsTest, MissingLedger) {
  const FlipsResult f = flips(mem_dir_);
  EXPECT_TRUE(f.transitions.empty());
  EXPECT_EQ(render_flips(f.transitions, f.coverage),
            "(no outcome transitions in captured activity None → None — capture may have gaps, so this is "
            "'none seen', not 'none happened')");
  const LedgerQueryResult r = query(mem_dir_);
  EXPECT_EQ(render_block(r.events, r.coverage),
            "(no matching events in captured activity None → None — 0 events observed; capture may have gaps, so "
            "this is 'not seen', not 'never happened')");
  EXPECT_TRUE(first_seen(mem_dir_, "parse_dates").empty());
  EXPECT_EQ(durable_changes(mem_dir_), "");
  EXPECT_TRUE(relevant_events(mem_dir_, "step 1 parse_dates").events.empty());
  EXPECT_TRUE(step_window(mem_dir_, Json::array({1})).events.empty());
  EXPECT_EQ(render_events_block({}), "");
  EXPECT_EQ(render_step_window({}), "");
}

// Every text of a record stays on its line, a text shown cut says so (cut
// by the view, or as long as the ledger keeps it), and a Write or Edit the
// host refused is marked FAILED as a failed command is.
TEST_F(ViewsTest, ActivityRecordForms) {
  // A null time leaves the place after the dot empty, and the record still comes first, ahead of
  // those with a time. The next three records cover missing parts: an edit without a path shows
  // "?", a null outcome gets no FAILED mark, and a call with no target leaves two spaces before
  // its mark.
  add("file_create", {{"path", "n.py"}, {"new", "x"}, {"at", nullptr}});
  add("file_edit", {{"old", std::string(200, 'o')}, {"ok", nullptr}});
  add("mcp_call", {{"ok", false}});
  add("file_view", {{"path", "a.md"}, {"cmd", "ignored"}});
  add("inspect", {{"cmd", "grep parse"}, {"step", 0}});
  // 159 "a", then "é": a byte cut at 160 would split the "é".
  add("file_edit", {{"path", "u.py"}, {"old", std::string(159, 'a') + "éx"}});
  add("file_create", {{"path", "NOTES.md"}, {"new", "# Notes\r\n\n## Overview"}, {"ok", false}});  // refused
  add("file_edit", {{"path", "c.py"}, {"old", "y = 1"}, {"new", "y = 2"}, {"ok", false}});       // refused
  add("command", {{"cmd", "cat <<EOF > d.txt\nhi\nEOF"}, {"ok", true}});
  add("test_run", {{"cmd", std::string(200, 'm')}, {"ok", false}});  // as long as the ledger keeps
  add("file_view", {{"path", std::string(300, 'p')}});
  add("file_edit", {{"path", "e.py"}, {"new", std::string(400, 'e')}});  // as long as the ledger keeps
  LedgerQuery all;
  all.limit = 0;
  const LedgerQueryResult r = query(mem_dir_, all);
  const std::string block = render_block(r.events, r.coverage);
  const std::vector<std::string> lines = base::split_lf(block);
  // One heading, twelve events and seven lines of edit text make the 20 lines. A record added
  // above without adjusting this count moves the indexes below.
  ASSERT_EQ(lines.size(), 20u) << block;
  EXPECT_EQ(lines[1], "· [step 0 · ] created n.py");
  EXPECT_EQ(lines[2], "    + added:   x");
  EXPECT_EQ(lines[3], "· [step 1 · 2024-05-02 14:01] edited ?");
  EXPECT_EQ(lines[4], "    - removed: " + std::string(160, 'o') + " … [cut: 160 of 200 characters]");
  EXPECT_EQ(lines[5], "· [step 2 · 2024-05-02 14:02] mcp_call  — FAILED");
  EXPECT_EQ(lines[6], "· [step 3 · 2024-05-02 14:03] file_view a.md");
  // The step this record carries does not move it: it stays at its time, 14:04, between steps 3
  // and 5, and the records after it are still numbered by their place.
  EXPECT_EQ(lines[7], "· [step 0 · 2024-05-02 14:04] inspect grep parse");
  EXPECT_EQ(lines[9], "    - removed: " + std::string(159, 'a') + "é … [cut: 160 of 161 characters]");
  EXPECT_EQ(lines[10], "· [step 6 · 2024-05-02 14:06] created NOTES.md — FAILED");
  // "\r\n" counts as one break and the "\n" after it as another, so two marks stand between the
  // headings, not three.
  EXPECT_EQ(lines[11], "    + added:   # Notes⏎⏎## Overview");
  EXPECT_EQ(lines[12], "· [step 7 · 2024-05-02 14:07] edited c.py — FAILED");
  EXPECT_EQ(lines[15], "· [step 8 · 2024-05-02 14:08] $ cat <<EOF > d.txt⏎hi⏎EOF");
  EXPECT_EQ(lines[16], "· [step 9 · 2024-05-02 14:09] $ " + std::string(200, 'm') +
                           " … [cut: the record keeps the first 200 characters] — FAILED");
  // The ledger's limit depends on the member: 200 characters for this command above, 300 for a
  // path and 400 for an edit's text. A text of exactly that length gets the mark, since nothing
  // tells whether it was longer.
  EXPECT_EQ(lines[17], "· [step 10 · 2024-05-02 14:10] file_view " + std::string(300, 'p') +
                           " … [cut: the record keeps the first 300 characters]");
  // Both cuts apply here. The view shows 160 characters, and 400 is as many as the ledger keeps,
  // so the mark gives the limit and does not claim 400 as the text's length.
  EXPECT_EQ(lines[19], "    + added:   " + std::string(160, 'e') +
                           " … [cut: 160 shown; the record keeps the first 400 characters]");
  EXPECT_TRUE(base::is_valid_utf8(block));
  EXPECT_NO_THROW(Json(block).dump());
  // An empty record has neither step nor time, so the brackets are empty; its missing kind prints
  // as None, and the missing target leaves the trailing space.
  const PackedRecords bare = pack_records({Json::object()});
  EXPECT_EQ(render_block(bare.events, r.coverage), "## Activity record (exact, parsed from tool calls)\n· [] None ");
}

// A text the ledger may have cut (it holds as many characters as the
// ledger keeps) and a view cuts again never gives its length as the
// text's: the mark says what the record keeps. Either side of both bounds.
TEST(ViewText, ACutMarkSaysWhatTheRecordKeeps) {
  const std::string shown = " … [cut: 100 shown; the record keeps the first 200 characters]";
  const auto accents = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "é";
    return out;
  };
  struct Row {
    std::string text;
    std::optional<std::size_t> chars;
    std::string want;
  };
  // At 199 characters the true length is known and shown; at 200 it is not. The row of 200 accents
  // takes 400 bytes, so it only passes when both limits count code points. In the last row the
  // view's limit equals the length, nothing is cut by the view, and the ledger's mark stands
  // alone.
  const std::vector<Row> rows = {
      {std::string(100, 'c'), 100, std::string(100, 'c')},
      {std::string(101, 'c'), 100, std::string(100, 'c') + " … [cut: 100 of 101 characters]"},
      {std::string(199, 'c'), 100, std::string(100, 'c') + " … [cut: 100 of 199 characters]"},
      {std::string(200, 'c'), 100, std::string(100, 'c') + shown},
      // Another writer's, longer than the ledger keeps: whole in the record.
      {std::string(201, 'c'), 100, std::string(100, 'c') + " … [cut: 100 of 201 characters]"},
      {accents(200), 100, accents(100) + shown},
      {std::string(199, 'c'), std::nullopt, std::string(199, 'c')},
      {std::string(200, 'c'), std::nullopt,
       std::string(200, 'c') + " … [cut: the record keeps the first 200 characters]"},
      {std::string(200, 'c'), 200, std::string(200, 'c') + " … [cut: the record keeps the first 200 characters]"},
  };
  for (const Row& row : rows) {
    // A row without a limit prints as "shown 0" in the trace; it means the whole text.
    SCOPED_TRACE(fmt::format("{} characters, shown {}", base::cp_len(row.text), row.chars ? *row.chars : 0));
    EXPECT_EQ(recorded_text(row.text, 200, row.chars), row.want);
    // recorded_cmd finds the limit from the kind of event, and the same expectations hold only
    // while a test run's command is kept to 200 characters.
    EXPECT_EQ(recorded_cmd(row.text, "test_run", row.chars), row.want);
  }
  // Counted as recorded, before the view trimmed it.
  const std::string recorded = std::string(198, 'n') + "  ";
  // Stripping leaves 198 characters, fewer than the 200 kept. Measured on the stripped text the
  // mark would read "100 of 198 characters", a length the ledger may have caused; the fourth
  // argument supplies the text to count instead.
  EXPECT_EQ(captured_cut_mark(base::strip(recorded), 100, 200, recorded), shown);
  // A view limit of 300 cuts nothing from 198 characters, yet the mark is still due because the
  // recorded text reached 200.
  EXPECT_EQ(captured_cut_mark(base::strip(recorded), 300, 200, recorded),
            " … [cut: the record keeps the first 200 characters]");
  EXPECT_EQ(recorded_path(std::string(300, 'p'), 80),
            std::string(80, 'p') + " … [cut: 80 shown; the record keeps the first 300 characters]");
}

TEST_F(ViewsTest, FlipsFollowEachSignature) {
  run("pytest tests/b.py", true);                        // 0
  run("pytest tests/b.py", true);                        // 1
  run("pytest -q tests/b.py", false);                    // 2: broke since 1
  run("pytest tests/b.py", nullptr);                     // 3: outcome unknown, ignored
  run("pytest tests/b.py", false);                       // 4
  run("pytest tests/b.py", false, {{"result", "ERROR: file or directory NOT FOUND: x"}});  // 5: never ran
  run("python3 -", true);                                // 6: one-off script
  add("file_edit", {{"path", "x"}, {"ok", true}, {"cmd", "pytest tests/b.py"}});  // 7: not a run
  run("pytest tests/b.py", true);                        // 8: fixed since 4
  run("make", false, {{"result", "collected 0 items\nerror"}});  // 9: the rule stays on one line
  run("make", true);                                     // 10: fixed since 9
  run("make", false);                                    // 11
  run("make", true);                                     // 12
  run("make", false);                                    // 13

  // A limit of 0 asks for every transition, which the counts below rely on.
  const std::vector<OutcomeTransition> all = flips(mem_dir_, nullptr, 0).transitions;
  std::vector<std::tuple<long long, long long, std::string>> got;
  for (const OutcomeTransition& t : all) got.emplace_back(t["step"], t["since_step"], t["to"]);
  // Each entry is the step of the flip, the step of the last run in the state before, and the new
  // state. Step 2 broke since 1 and not since 0, because the later pass renews the state. Step 8
  // is fixed since 4: had the run at step 5 counted as a failure, it would say 5. The failure at
  // step 9 does count, since "0 items" and "error" stand on different lines.
  EXPECT_EQ(got, (std::vector<std::tuple<long long, long long, std::string>>{
                     {2, 1, "fail"}, {8, 4, "pass"}, {10, 9, "pass"}, {11, 10, "fail"}, {12, 11, "pass"}, {13, 12, "fail"}}));

  auto steps_of = [](const std::vector<OutcomeTransition>& ts) {
    std::vector<long long> out;
    for (const OutcomeTransition& t : ts) out.push_back(t["step"]);
    return out;
  };
  // Of the six flips, limit 2 keeps the last two and limit -2 drops the first two, leaving four.
  // Limit -100 drops more than there are and gives an empty list rather than an error.
  EXPECT_EQ(steps_of(flips(mem_dir_, nullptr, 2).transitions), (std::vector<long long>{12, 13}));
  EXPECT_EQ(steps_of(flips(mem_dir_, nullptr, -2).transitions), (std::vector<long long>{10, 11, 12, 13}));
  EXPECT_EQ(steps_of(flips(mem_dir_, nullptr, -100).transitions), (std::vector<long long>{}));
  EXPECT_EQ(steps_of(flips(mem_dir_, "tests/b.py").transitions), (std::vector<long long>{2, 8}));
  // A ledger that grew is read again, not taken from the last answer.
  run("make", true);  // 14
  EXPECT_EQ(steps_of(flips(mem_dir_, nullptr, 2).transitions), (std::vector<long long>{13, 14}));

  // The state "weird" reads as FIXED, a null time leaves the brackets empty, and a null `since`
  // shows as "?".
  OutcomeTransition odd = {{"at", nullptr}, {"cmd", "cmd:x"}, {"from", "pass"}, {"to", "weird"}, {"since", nullptr}};
  EXPECT_EQ(render_flips({odd}, {}),
            "## Outcome transitions (exact — when things broke or got fixed)\n"
            "· [] FIXED: `cmd:x` (pass → weird; previous state since ?)");
}

TEST_F(ViewsTest, StepWindows) {
  // Forty records without a step of their own get steps 0 to 39, so a window's expected steps can
  // be worked out from its anchors and radius.
  for (int i = 0; i < 40; ++i) add("command", {{"cmd", "echo " + std::to_string(i)}});
  auto window = [&](const Json& anchors, long long radius, std::optional<long long> cap) {
    return steps(step_window(mem_dir_, anchors, radius, cap).events);
  };
  // range(0, -1) is the empty list, used below wherever no event should match.
  auto range = [](long long from, long long to) {
    std::vector<long long> out;
    for (long long s = from; s <= to; ++s) out.push_back(s);
    return out;
  };
  // The anchors come out of order and their windows, 10 to 14 and 8 to 12, overlap; the result is
  // in step order with each step once.
  EXPECT_EQ(window(Json::array({12, 10}), 2, 16), range(8, 14));
  EXPECT_EQ(window(Json::array({0}), 2, 16), range(0, 2));
  EXPECT_EQ(window(Json::array({5}), -1, 16), range(0, -1));
  // The windows 3 to 17 and 18 to 32 hold 30 steps together. The cap of 16 is applied after they
  // are merged and keeps 3 to 18, so the second anchor shows only its first neighbour.
  EXPECT_EQ(window(Json::array({10, 25}), 7, 16), range(3, 18));  // 30 wanted, the 16 lowest
  EXPECT_EQ(window(Json::array({10, 25}), 7, std::nullopt).size(), 30u);
  EXPECT_EQ(window(Json::array({10}), 2, 0), range(0, -1));
  // The window 8 to 12 has five events, and a cap of -2 drops the last two.
  EXPECT_EQ(window(Json::array({10}), 2, -2), range(8, 10));
  // Step 7 exists, so this would return steps 5 to 9 if the text "7" or the float 7.0 were taken
  // as an integer.
  EXPECT_EQ(window(Json::array({"7", 7.0, nullptr, true}), 2, 16), range(0, -1));
  // Adding the radius to LLONG_MAX or taking it from LLONG_MIN must not wrap round. The unsigned
  // value must not be narrowed either: as a signed number it would be -1, and radius 3 would then
  // match steps 0 to 2.
  EXPECT_EQ(window(Json::array({LLONG_MAX, LLONG_MIN, Json(std::uint64_t{18446744073709551615ULL})}), 3, 16),
            range(0, -1));
  EXPECT_EQ(window(Json::array(), 2, 16), range(0, -1));
}

TEST_F(ViewsTest, StepWindowBodies) {
  // The first three failures differ in how `obs` relates to `result`: contained in it, present
  // alone, and different from it. Only the last two get a line of their own for the error output.
  add("command", {{"cmd", "make"}, {"ok", false}, {"result", "boom\nline two and more"}, {"obs", "boom\nline two"}});
  add("command", {{"cmd", "make"}, {"ok", false}, {"obs", std::string(450, 'z') + "\nq"}});
  add("command", {{"cmd", "make"}, {"ok", false}, {"result", "other"}, {"obs", "err\nout"}});
  add("file_edit", {{"path", "a.py"}, {"old", "gone"}, {"ok", true}});
  add("file_view", {{"path", "a.py"}, {"ok", false}});
  add("file_create", {{"path", "b.py"}, {"new", std::string(1000, 'n')}});
  LedgerQuery all;
  all.limit = 0;
  EventList events = query(mem_dir_, all).events;
  // Records read from a ledger have a step, so a record without one has to be made by hand. It is
  // shown under "[event]" in place of a step number.
  const PackedRecords stepless = pack_records({Json{{"ev", "tool"}, {"tool", "think"}}});
  events.push_back(stepless.events[0]);
  const std::vector<std::string> lines = base::split_lf(render_step_window(events));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1], "[step 0] command: make [FAILED]");
  EXPECT_EQ(lines[2], "    → boom");
  EXPECT_EQ(lines[3], "      line two and more");  // the output is already shown
  EXPECT_EQ(lines[4], "[step 1] command: make [FAILED]");
  // The 450 letters, the line break and the "q" make 452 characters. Error output is cut at 400
  // here, a limit apart from the 600 that body_chars gives the other bodies.
  EXPECT_EQ(lines[5], "    ✗ " + std::string(400, 'z') + " … [cut: 400 of 452 characters]");
  EXPECT_EQ(lines[7], "    → other");
  EXPECT_EQ(lines[8], "    ✗ err⏎out");
  // Error output stays on one line with a break mark, whereas a `result` is continued on indented
  // lines, as at step 0.
  EXPECT_EQ(lines[10], "    → gone");
  // This event has no text to show, so the next head follows at once. The edit before it had no
  // new text and shows its old one.
  EXPECT_EQ(lines[11], "[step 4] file_view: a.py [FAILED]");
  EXPECT_EQ(lines[13], "    → " + std::string(600, 'n') + " … [cut: 600 of 1000 characters]");
  EXPECT_EQ(lines[14], "[event] tool: think");
  // Shown whole, as long as the ledger keeps of a text.
  EXPECT_EQ(base::split_lf(render_step_window(events, std::nullopt))[13],
            "    → " + std::string(1000, 'n') + " … [cut: the record keeps the first 400 characters]");
}

TEST_F(ViewsTest, FirstEvidenceCandidatesAndTogether) {
  add("file_view", {{"path", "src/alpha_mod.py"}});                                     // 0
  add("tool", {{"tool", "think"}, {"new", "bravo_x charlie_x delta_x echo_x"}});        // 1: reasoning, left out
  add("command", {{"cmd", "grep -r bravo_x ."}, {"result", "alpha_mod.py: bravo_x"}});  // 2
  add("command", {{"cmd", "make"}, {"result", "Found the 'Race Window' in alpha_mod"}}); // 3
  add("file_edit", {{"path", "src/alpha_mod.py"}, {"new", "charlie_x = delta_x"}});     // 4
  add("file_edit", {{"path", "src/other.py"}, {"new", "charlie_x"}});                   // 5

  FirstEvidence f = first_seen(mem_dir_, "When did we first see alpha_mod, bravo_x, charlie_x, delta_x, echo_x?", 4);
  std::vector<std::pair<std::string, long long>> got;
  for (const FirstSeen& p : f.pairs) got.emplace_back(p.term, p.first_any->at("step"));
  // df: alpha_mod 4, bravo_x 1, charlie_x 2, delta_x 1; echo_x only in a
  // reasoning turn. The four rarest, ordered by first step.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{
                     {"alpha_mod", 0}, {"bravo_x", 2}, {"delta_x", 4}, {"charlie_x", 4}}));
  ASSERT_TRUE(f.co);
  // Two of the four terms are enough. Step 0 holds only alpha_mod, and step 2 is the first event
  // to hold two: bravo_x in its command and alpha_mod in its output.
  EXPECT_EQ(f.co->at("step"), 2);  // need 2: alpha_mod and bravo_x meet at step 2
  // alpha_mod first shows in a path at step 0 and in an output at step 2, so its line names both.
  // For bravo_x the command and the output are the same event, and nothing is added. delta_x and
  // charlie_x share step 4; delta_x, held by one event, comes before charlie_x, held by two.
  EXPECT_EQ(render_first_seen(f),
            "## First evidence in the record (earliest step showing each term):\n"
            "· 'alpha_mod' first appears at [step 0] file_view: src/alpha_mod.py — first OBSERVED in an output at [step 2]\n"
            "· 'bravo_x' first appears at [step 2] command: grep -r bravo_x .\n"
            "· 'delta_x' first appears at [step 4] file_edit: src/alpha_mod.py\n"
            "· 'charlie_x' first appears at [step 4] file_edit: src/alpha_mod.py\n"
            "· FIRST event showing these together (the discovery moment): [step 2] command: grep -r bravo_x .");

  // Phrases (any quote marks, lower-cased, kept before terms) and the term
  // filter: "file" is four letters, "a.py" has a dot, "delta_x" is rare.
  f = first_seen(mem_dir_, "when was ‘race window’ seen and \"Race Window' in a file a.py delta_x", 2);
  got.clear();
  for (const FirstSeen& p : f.pairs) got.emplace_back(p.term, p.first_any->at("step"));
  // The phrase quoted twice is listed twice and fills both places of k = 2, so delta_x is not in
  // the result although step 4 holds it.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{{"race window", 3}, {"race window", 3}}));
  ASSERT_TRUE(f.co);
  EXPECT_EQ(f.co->at("step"), 3);
  // Terms inside quotes count too; a phrase found keeps its place.
  f = first_seen(mem_dir_, "‘race window’ and mod.py delta_x", 4);
  got.clear();
  for (const FirstSeen& p : f.pairs) got.emplace_back(p.term, p.first_any->at("step"));
  // Terms match inside longer words: "mod.py" is found at step 0 within "alpha_mod.py". The words
  // "race" and "that" would both be too short to serve as terms, while "window" is taken from
  // inside the quotes.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, long long>>{
                     {"mod.py", 0}, {"race window", 3}, {"window", 3}, {"delta_x", 4}}));
  EXPECT_EQ(f.co->at("step"), 3);  // need 2 of 4

  // Nothing to look for, or nothing found.
  EXPECT_TRUE(first_seen(mem_dir_, "what file was that").empty());
  EXPECT_TRUE(first_seen(mem_dir_, "echo_x").empty());
  EXPECT_TRUE(first_seen(mem_dir_, "alpha_mod", -3).empty());
  EXPECT_EQ(render_first_seen({}), "");
}

TEST_F(ViewsTest, FirstEvidenceReadsTheLast4000Events) {
  std::string text;
  // The last 4000 of 4002 events start at index 2, so the needle in event 0 is out of reach and
  // the one at 3000 is the earliest found. All times are equal, which leaves the events in file
  // order and makes the index the step.
  for (int i = 0; i < 4002; ++i) {
    Json e = {{"ev", "command"}, {"tool", "Bash"}, {"tid", fmt::format("t{}", i)}, {"at", "2024-05-02T14:00:00"},
              {"cmd", i == 0 ? "echo needle_term" : i == 3000 ? "cat needle_term" : "ls"}};
    text += base::dump_compact(e) + "\n";
  }
  dir_.write("mem/ledger.jsonl", text);
  const FirstEvidence f = first_seen(mem_dir_, "needle_term");
  ASSERT_EQ(f.pairs.size(), 1u);
  EXPECT_EQ(f.pairs[0].first_any->at("step"), 3000);
}

TEST_F(ViewsTest, NetResult) {
  // The two a.py edits with steps 3 and 7 and the one with step 12 carry their own steps; the rest
  // are numbered by place. The ten c.py edits are therefore steps 2 to 11, and "./a.py" is step
  // 14.
  edit("a.py", "a3", {{"step", 3}});
  edit("b.py", "", {{"ok", false}});  // refused: it changed nothing
  for (int i = 0; i < 10; ++i) edit("c.py", fmt::format("c{}", i));
  edit("a.py", "a7", {{"step", 7}});
  edit("a.py", "line1\nline2", {{"step", 12}});
  edit("./a.py", std::string(900, 'w'));
  add("file_view", {{"path", "d.py"}});
  const std::vector<std::string> lines = base::split_lf(durable_changes(mem_dir_));
  // Three files are listed in the order of their last change: 11, 12 and 14. The refused b.py and
  // the viewed d.py are not among them. Paths are compared as written, so "./a.py" is a file apart
  // from "a.py" and supersedes nothing.
  ASSERT_EQ(lines.size(), 8u);
  // c.py has nine earlier edits, at steps 2 to 10; the head lists the first eight.
  EXPECT_EQ(lines[1], "[step 11] c.py (supersedes earlier edits at steps 2,3,4,5,6,7,8,9)");
  EXPECT_EQ(lines[2], "    → c9");
  EXPECT_EQ(lines[3], "[step 12] a.py (supersedes earlier edits at steps 3,7)");
  EXPECT_EQ(lines[4], "    → line1");
  EXPECT_EQ(lines[5], "      line2");
  EXPECT_EQ(lines[6], "[step 14] ./a.py");
  EXPECT_EQ(lines[7], "    → " + std::string(800, 'w') + " … [cut: 800 of 900 characters]");
  // "c9" is exactly the two characters allowed and shows without a mark. The cap of 1 leaves a.py
  // and "./a.py" to the closing line.
  const std::vector<std::string> first = base::split_lf(durable_changes(mem_dir_, 2, 1));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(base::starts_with(first[3], "(2 more changed files are not listed: their last changes came after "
                                          "step 11; ")) << first[3];
}

TEST_F(ViewsTest, NetResultListsTheEarliestFiles) {
  for (int i = 0; i < 15; ++i) edit(fmt::format("f{}.py", i), "");
  const std::vector<std::string> lines = base::split_lf(durable_changes(mem_dir_));
  // Empty edit texts give no body lines, so a heading, twelve files and the closing line make 14.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[1], "[step 0] f0.py");
  EXPECT_EQ(lines[12], "[step 11] f11.py");
  EXPECT_EQ(lines[13], "(3 more changed files are not listed: their last changes came after step 11; `events` "
                       "{\"kind\": \"file_edit\", \"limit\": 3} lists every file change made since)");
  // A cap of -13 leaves out the last 13 of the 15 files. The closing line then counts from step 1,
  // the last change listed, and its limit of 13 covers steps 2 to 14.
  const std::vector<std::string> all_but = base::split_lf(durable_changes(mem_dir_, 800, -13));
  ASSERT_EQ(all_but.size(), 4u);
  EXPECT_EQ(all_but[3], "(13 more changed files are not listed: their last changes came after step 1; `events` "
                        "{\"kind\": \"file_edit\", \"limit\": 13} lists every file change made since)");
}

// The arguments of each `events` call a view's closing line names.
std::vector<Json> named_calls(const std::string& line) {
  std::vector<Json> calls;
  // Each object is cut from its opening brace to the next closing one, which holds only for
  // arguments without nested objects.
  for (std::size_t open = line.find('{'); open != std::string::npos; open = line.find('{', open + 1)) {
    const std::optional<Json> call = base::parse_json(line.substr(open, line.find('}', open) + 1 - open));
    EXPECT_TRUE(call && call->is_object()) << line;
    if (call) calls.push_back(*call);
  }
  return calls;
}

// The files past the cap are said, on both sides of it, with the calls
// that list what they became: one per change kind, as the tool's schema
// takes a kind, whose limits reach back to the last file listed, so that
// together they list the changes of the files left out, each once, and
// nothing of the files listed. A call the host refused (of a listed file
// here) is left out by asking for what it applied, unless a change's
// outcome is not known yet: then the calls list the refused one too,
// marked.
TEST_F(ViewsTest, NetResultSaysWhichListingShowsTheFilesLeftOut) {
  const auto create = [&](const std::string& path) {
    add("file_create", {{"path", path}, {"new", "made"}, {"ok", true}});
  };
  const auto between = [&] {
    edit("f12.py", "x12");                  // 12
    edit("f12.py", "again");                // 13
    add("file_view", {{"path", "f3.py"}});  // 14
    edit("f0.py", "", {{"ok", false}});     // 15: refused, of a listed file
    create("new.py");                       // 16
  };
  struct Case {
    std::string name;
    std::function<void()> write;  // after twelve files edited at steps 0 to 11
    int left_out;                 // files
    std::string calls;            // what the last line names
    std::vector<long long> listed;
  };
  const std::string edits = "{\"kind\": \"file_edit\", ";
  const std::string creations = "{\"kind\": \"file_create\", ";
  // When two kinds are involved, the edits after step 11 are 12, 13 and the refused 15; asking for
  // applied ones gives limit 2. Once step 17 has an unknown outcome that filter would lose it, so
  // it is dropped and the limit becomes 4, which brings 15 back. In the last case a plain limit of
  // 1 would return the refused step 13 instead of step 12, hence the filter.
  const std::vector<Case> cases = {
      {"at the cap", [] {}, 0, "", {}},
      {"one edit past it", [&] { edit("f12.py", "x12"); }, 1, edits + "\"limit\": 1} lists", {12}},
      {"one creation past it", [&] { create("f12.py"); }, 1, creations + "\"limit\": 1} lists", {12}},
      {"both kinds, one refused", between, 2,
       edits + "\"ok\": true, \"limit\": 2} and " + creations + "\"ok\": true, \"limit\": 1} list", {12, 13, 16}},
      {"both kinds, one refused, one not known yet",
       [&] {
         between();
         edit("new.py", "more", {{"ok", nullptr}});  // 17
       },
       2,
       edits + "\"limit\": 4} and " + creations + "\"limit\": 1} list", {12, 13, 15, 16, 17}},
      {"refused only after the last change",
       [&] {
         edit("f12.py", "x12");
         edit("f1.py", "", {{"ok", false}});
       },
       1,
       edits + "\"ok\": true, \"limit\": 1} lists", {12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory and each expects its steps to start at 0, so the file, the
    // memo and the count are reset together before the twelve base edits.
    dir_.write("mem/ledger.jsonl", "");
    _clear_ledger_memo();
    count_ = 0;
    for (int i = 0; i < 12; ++i) edit(fmt::format("f{}.py", i), fmt::format("x{}", i));
    c.write();
    const std::vector<std::string> lines = base::split_lf(durable_changes(mem_dir_));
    ASSERT_FALSE(lines.empty());
    // At exactly twelve files nothing is left out: there is no closing line, and the last line is
    // the body of the twelfth file.
    if (c.left_out == 0) {
      EXPECT_EQ(lines.back(), "    → x11");
      continue;
    }
    // The number of files governs this half of the sentence and the number of calls the other, so
    // "2 more changed files" can go with "lists" or "list"; the verb is part of each case's
    // `calls`.
    const std::string files = c.left_out == 1 ? "1 more changed file is not listed: its last change"
                                              : "2 more changed files are not listed: their last changes";
    EXPECT_EQ(lines.back(),
              "(" + files + " came after step 11; `events` " + c.calls + " every file change made since)");
    std::vector<long long> listed;
    // The calls are run as the line gives them, so the test covers what they return and not only
    // their wording. An absent "ok" becomes null, which does not filter by outcome.
    for (const Json& call : named_calls(lines.back())) {
      LedgerQuery q;
      q.kind = call["kind"];
      q.ok = call.value("ok", Json(nullptr));
      q.limit = call["limit"].get<long long>();
      for (long long step : steps(query(mem_dir_, q).events)) listed.push_back(step);
    }
    // Each call returns the steps of one kind, so the lists have to be merged before they compare
    // with the expected order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(ViewsTest, RelevantEventsScoring) {
  add("command", {{"cmd", "grep shared rare_one"}, {"at", "2024-05-02T14:00:00"}});  // 0
  add("command", {{"cmd", "grep shared"}, {"at", "2024-05-02T14:05:00"}});           // 1
  add("command", {{"cmd", "grep shared"}, {"at", "2024-05-02T14:05:00"}});           // 2
  LedgerQueryResult r = relevant_events(mem_dir_, "shared rare_one");
  EXPECT_EQ(steps(r.events), (std::vector<long long>{0, 1, 2}));
  // Equal scores: the later time first, then record order; k cuts the rest.
  r = relevant_events(mem_dir_, "shared", 2);
  // All three events tie on "shared". The two at 14:05 come before the one at 14:00, so the cut to
  // two drops step 0; k = -1 drops the last of the three and gives the same.
  EXPECT_EQ(steps(r.events), (std::vector<long long>{1, 2}));
  EXPECT_EQ(steps(relevant_events(mem_dir_, "shared", -1).events), (std::vector<long long>{1, 2}));
  // With k = 0 nothing is added by score: what remains is the named step 0 and the step after it.
  EXPECT_EQ(steps(relevant_events(mem_dir_, "shared step 0", 0).events), (std::vector<long long>{0, 1}));
  // Steps 3, 40 and 41 do not exist, so the question's own steps give only 2. The one scored event
  // is added after it and is not a repeat of it, which is why 1 follows 2.
  EXPECT_EQ(steps(relevant_events(mem_dir_, "grep step 2 and 40", 1).events), (std::vector<long long>{2, 1}));
  // The number saturates, and looking for the step after it must not wrap round to an existing
  // one.
  EXPECT_EQ(steps(relevant_events(mem_dir_, "step 123456789012345678901234567890 ok").events), std::vector<long long>{});
  EXPECT_TRUE(relevant_events(mem_dir_, "ok? 12").events.empty());
  EXPECT_TRUE(relevant_events(mem_dir_, "main.py").events.empty());
}

TEST_F(ViewsTest, RelevantEventsWeights) {
  // ln 4 + ln 2 against ln 2: the rare term outweighs any number of ties.
  add("command", {{"cmd", "grep common"}});
  add("command", {{"cmd", "grep common special"}});
  add("command", {{"cmd", "grep common"}});
  const LedgerQueryResult r = relevant_events(mem_dir_, "common special");
  // Step 1 scores ln 4 + ln 2, about 2.079, against 0.693 for the others. Steps 0 and 2 tie, and
  // the later one comes first.
  ASSERT_EQ(steps(r.events), (std::vector<long long>{1, 2, 0}));
  EXPECT_NEAR(std::log(1.0 + 3.0 / 1) + std::log(1.0 + 3.0 / 3), 2.0794, 1e-4);
}

// Every record is one line, with what happened only: a file event the host
// refused is left out (so the same write made after it shows), an outcome
// the record does not hold is said, and a cut text is marked as cut, by
// the block or by the capture's limit.
TEST_F(ViewsTest, EventsBlockForms) {
  // The headings and their line breaks take 29 characters, which is where the 400 - 29 in the
  // expected text comes from. Each break becomes a single mark, so the count stays the same on one
  // line.
  const std::string readme = "# Notes\n\n## Project Overview\n" + std::string(400, 'n');
  add("test_run", {{"cmd", "pytest t.py"}, {"ok", false}});
  // The outcome differs from the run before and the event still counts as a repeat: the outcome is
  // not part of the comparison.
  add("test_run", {{"cmd", "pytest t.py"}, {"ok", true}});                           // repeat: no line
  add("command", {{"cmd", std::string(450, 'c')}, {"ok", nullptr}});
  add("file_edit", {{"path", "a.py"}, {"new", std::string(60, 's') + "one\ntwo"}});
  // The two edits agree in their first 60 characters and differ after them, so a repeat is judged
  // on no more than those 60.
  add("file_edit", {{"path", "a.py"}, {"new", std::string(60, 's') + "other"}});    // repeat: no line
  add("file_edit", {{"path", "b.py"}, {"new", "   "}});
  add("tool", {{"tool", "WebFetch"}, {"result", "r1\nr2"}});
  add("file_create", {{"path", "NOTES.md"}, {"new", base::cp_head(readme, 400)}, {"ok", false}});  // refused
  add("file_create", {{"path", "NOTES.md"}, {"new", base::cp_head(readme, 400)}, {"ok", true}});
  add("file_edit", {{"path", "c.py"}, {"old", "x"}, {"new", "y = 1\r\nz = 2"}, {"ok", true}});
  add("command", {{"cmd", "cat <<EOF > d.txt\nhi\nEOF"}, {"ok", true}});
  add("command", {{"cmd", std::string(200, 'm')}, {"ok", true}});
  add("tool", {{"tool", "WebFetch"}, {"result", std::string(800, 'r')}});
  add("file_view", {{"path", std::string(300, 'p')}, {"ok", true}});  // as long as the ledger keeps
  LedgerQuery all;
  all.limit = 0;
  EventList events = query(mem_dir_, all).events;
  // Neither record has a step or a time, which gives the empty brackets. A missing kind prints as
  // "event" and a null one as "None".
  const PackedRecords odd = pack_records({Json{{"ok", true}}, Json{{"ev", nullptr}, {"path", "p"}}});
  events.insert(events.end(), odd.events.begin(), odd.events.end());
  EXPECT_EQ(render_events_block(events),
            "## Relevant recorded activity (exact — the actual captured events)\n"
            "· [step 0] [2024-05-02 14:00] test_run: `pytest t.py` [failed]\n"
            "· [step 2] [2024-05-02 14:02] command: `" + std::string(400, 'c') + "` … [cut: 400 of 450 characters]\n"
            "· [step 3] [2024-05-02 14:03] file_edit: a.py [outcome unknown] → " + std::string(60, 's') + "one⏎two\n"
            "· [step 5] [2024-05-02 14:05] file_edit: b.py [outcome unknown]\n"
            "· [step 6] [2024-05-02 14:06] tool: WebFetch → r1⏎r2\n"
            "· [step 8] [2024-05-02 14:08] file_create: NOTES.md → # Notes⏎⏎## Project Overview⏎" +
                std::string(400 - 29, 'n') + " … [cut: the record keeps the first 400 characters]\n"
            "· [step 9] [2024-05-02 14:09] file_edit: c.py → y = 1⏎z = 2\n"
            "· [step 10] [2024-05-02 14:10] command: `cat <<EOF > d.txt⏎hi⏎EOF` [ok]\n"
            "· [step 11] [2024-05-02 14:11] command: `" + std::string(200, 'm') +
                "` … [cut: the record keeps the first 200 characters] [ok]\n"
            "· [step 12] [2024-05-02 14:12] tool: WebFetch → " + std::string(700, 'r') +
                " … [cut: 700 of 800 characters]\n"
            "· [step 13] [2024-05-02 14:13] file_view: " + std::string(300, 'p') +
                " … [cut: the record keeps the first 300 characters]\n"
            "· [] event: \n"
            "· [] None: p [outcome unknown]");

  // Nothing but refused file events: nothing happened, and no block says so.
  const PackedRecords refused = pack_records({Json{{"ev", "file_create"}, {"path", "p"}, {"new", "x"}, {"ok", false}}});
  EXPECT_EQ(render_events_block(refused.events), "");
}

TEST_F(ViewsTest, ViewsReadWhileAnotherThreadAppends) {
  write_fixture();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // These times are later than the fixture's, so its four events keep steps 0 to 3 and step 2
      // goes on naming the same run while the ledger grows.
      Json e = {{"ev", "test_run"}, {"tool", "Bash"}, {"tid", fmt::format("w{}", i)}, {"at", "2024-05-03T00:00:00"},
                {"cmd", "pytest tests/a.py"}, {"ok", i % 3 == 0}};
      base::append_locked(mem_dir_ + "/ledger.jsonl", base::dump_compact(e) + "\n");
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      int rounds = 0;
      // The second condition gives each reader at least three rounds, even when the writer has
      // finished before the reader starts.
      while (!done || rounds < 3) {
        ++rounds;
        const FlipsResult f = flips(mem_dir_);
        // The fixture alone gives each checked view something to show, and appended runs add to
        // it. An empty answer at any moment would mean that a reader saw less than the ledger
        // already held.
        if (f.transitions.empty()) ++failures;
        render_flips(f.transitions, f.coverage);
        const LedgerQueryResult r = relevant_events(mem_dir_, "what broke at step 2 tests/a.py");
        if (render_events_block(r.events).empty()) ++failures;
        if (render_first_seen(first_seen(mem_dir_, "parse_dates")).empty()) ++failures;
        // Half of the readers also run these two views, so that different mixes of calls overlap.
        // Their results are not checked.
        if (t % 2 == 0) {
          durable_changes(mem_dir_);
          render_step_window(step_window(mem_dir_, Json::array({2})).events);
        }
      }
    });
  }
  // `done` is set after the last append, so once the writer is joined the readers can leave their
  // loops and be joined too.
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tamberlow::event_journal
