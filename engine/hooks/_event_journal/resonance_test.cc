// The resonance profile: seeding and spreading of the activation map, the
// optional passes, and the rendering, each driven on its own over ledgers
// the tests write, then the whole view.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/resonance.h"
#include "engine/hooks/_event_journal/views_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tamberlow::event_journal {
namespace {

using base::Json;
using resonance::Step;
using resonance::StepMap;
using testing::edges_of;

using Entries = std::vector<std::pair<long long, double>>;

Entries entries(const StepMap& act) {
  Entries out;
  for (std::size_t i = 0; i < act.size(); ++i) out.emplace_back(static_cast<long long>(act.key(i)), act.value(i));
  return out;
}

StepMap map_of(Step lo, Step hi, const Entries& init) {
  StepMap act(lo, hi, static_cast<std::size_t>(hi - lo + 1));
  for (const auto& [s, v] : init) resonance::bump(act, s, v);
  return act;
}

class ResonanceTest : public testing::ViewsTest {
 protected:
  void TearDown() override {
    set_graph_source(nullptr);
    ViewsTest::TearDown();
  }
  resonance::Ordered record() { return resonance::order_record(internal::whole_record(mem_dir_)); }
  // A file view per step: a step whose event carries nothing else.
  void views_of(int n) {
    for (int i = 0; i < n; ++i) add("file_view", {{"path", fmt::format("v{}.txt", count_)}});
  }
  // The text's lines; a body's continuation lines are lines of their own.
  std::vector<std::string> lines(const std::string& text) { return base::split_lf(text); }
};

// --- Spreading ------------------------------------------------------------------

TEST(ResonanceSpread, PulsesOverTime) {
  const Entries want = {{10, 4.96875}, {9, 3.9375},   {11, 3.9375}, {8, 2.625},     {12, 2.625},
                        {7, 1.5},      {13, 1.5},     {6, 0.5625},  {14, 0.5625},   {5, 0.1875},
                        {15, 0.1875},  {4, 0.046875}, {16, 0.046875}};
  for (Step lo : {1, 0}) {
    StepMap act = map_of(lo, 20, {{10, 3.0}});
    resonance::spread(act, {}, false);
    EXPECT_EQ(entries(act), want) << static_cast<long long>(lo);
  }

  StepMap rel = map_of(1, 20, {{10, 3.0}});
  resonance::spread(rel, {}, true);
  std::vector<long long> keys;
  for (const auto& [s, v] : entries(rel)) keys.push_back(s);
  ASSERT_EQ(keys.size(), 19u);
  EXPECT_EQ(*std::min_element(keys.begin(), keys.end()), 1);
  EXPECT_EQ(*std::max_element(keys.begin(), keys.end()), 19);
  EXPECT_EQ(std::vector<long long>(keys.begin(), keys.begin() + 3), (std::vector<long long>{10, 9, 11}));
  for (std::size_t i = 3; i < rel.size(); ++i) EXPECT_LT(rel.value(i), rel.value(2)) << i;

  // A pulse adds at most 3.0 to a step: 10 gains min(4.5625, 3), 9 min(6.75, 3).
  StepMap capped = map_of(1, 20, {{10, 10.0}});
  resonance::spread(capped, {}, false);
  EXPECT_EQ(capped.get(10), 13.0);
  EXPECT_EQ(capped.get(9), 6.0);

  // The spine alone inserts its ends with 0.0, then their neighbours; a read
  // never inserts.
  StepMap spine = map_of(1, 20, {});
  resonance::spread(spine, {{4, 9}}, false);
  ASSERT_GE(spine.size(), 2u);
  EXPECT_EQ(spine.key(0), 9);
  EXPECT_EQ(spine.key(1), 4);
  for (const auto& [s, v] : entries(spine)) EXPECT_EQ(v, 0.0) << s;
  EXPECT_EQ(spine.size(), 2u + 6u + 6u - 2u);  // 1..7 and 6..12 around 4 and 9
  EXPECT_EQ(spine.find(20), nullptr);
  EXPECT_EQ(spine.get(20), 0.0);
  EXPECT_EQ(spine.find(20), nullptr);
}

TEST(ResonanceSpread, InductionAcrossCoEditedFiles) {
  const Entries before = {{10, 1.0}, {20, 2.0}, {12, 0.5}, {23, 0.25}};
  StepMap act = map_of(0, 30, before);
  resonance::induction(act, {{10, "A"}, {12, "B"}, {20, "A"}, {23, "B"}});
  // B's steps gain from A's sum, then A's from B's sum taken before that.
  const double to_b = std::min(1.0, 0.4 * (1.0 + 2.0) / 2);
  const double to_a = std::min(1.0, 0.4 * (0.5 + 0.25) / 2);
  EXPECT_EQ(entries(act), (Entries{{10, 1.0 + to_a}, {20, 2.0 + to_a}, {12, 0.5 + to_b}, {23, 0.25 + to_b}}));

  for (const resonance::EditSteps& edits :
       {resonance::EditSteps{{10, "A"}, {15, "B"}, {20, "A"}, {25, "B"}}, resonance::EditSteps{{10, "A"}, {12, "B"}},
        resonance::EditSteps{{10, "A"}, {11, "A"}, {12, "A"}}}) {
    StepMap same = map_of(0, 30, before);
    resonance::induction(same, edits);
    EXPECT_EQ(entries(same), before);
  }
}

// --- Seeds and spine -----------------------------------------------------------

TEST_F(ResonanceTest, SeedsInTheirOrder) {
  write_fixture();                                                           // 0..3
  add("tool", {{"tool", "think"}, {"new", "maybe the cache"}, {"ok", true}});  // 4
  const resonance::Ordered rec = record();
  StepMap act(rec.smin(), rec.smax(), rec.events.size());
  const std::vector<OutcomeTransition> trs = flips(mem_dir_, nullptr, 8).transitions;
  resonance::seed(act, mem_dir_, "why did step 3 fail after editing src/app.py", rec, trs);
  // Named step 3; relevant events 3, 4 (the step after) and 1 (src/app.py);
  // flips at 2 (since 0) and 3 (since 2); the reasoning turn; the file.
  const auto rel = [](int i) { return 1.6 * (1.0 - i / 12.0); };
  EXPECT_EQ(entries(act), (Entries{{3, 3.0 + rel(0) + 1.2}, {4, rel(1) + 1.0}, {1, rel(2) + 0.9}, {2, 1.2 + 1.2},
                                   {0, 1.2}}));

  // A question naming a step outside the record seeds nothing for it.
  StepMap outside(rec.smin(), rec.smax(), rec.events.size());
  resonance::seed(outside, mem_dir_, "see step 99", rec, {});
  EXPECT_EQ(outside.find(99), nullptr);
}

TEST_F(ResonanceTest, RelevantSeedsHaveNoFloor) {
  for (int i = 0; i < 30; ++i) add("inspect", {{"cmd", "grep widget_" + std::to_string(i % 3) + " widget"}});
  const std::string q = "widget at steps 1, 3, 5 and 7";
  const resonance::Ordered rec = record();
  StepMap act(rec.smin(), rec.smax(), rec.events.size());
  resonance::seed(act, mem_dir_, q, rec, {});
  const LedgerQueryResult relevant = relevant_events(mem_dir_, q, 10);
  ASSERT_EQ(relevant.events.size(), 18u);  // steps 1..8, then ten ranked
  StepMap want(rec.smin(), rec.smax(), rec.events.size());
  for (long long s : {1, 3, 5, 7}) resonance::bump(want, s, 3.0);
  for (std::size_t i = 0; i < relevant.events.size(); ++i) {
    resonance::bump(want, relevant.events[i]->get("step"), 1.6 * (1.0 - static_cast<double>(i) / 12.0));
  }
  EXPECT_EQ(entries(act), entries(want));
  // The thirteenth adds 0.0, later ones lower their steps.
  EXPECT_EQ(act.get(resonance::step_of(relevant.events[12]->get("step")).value()), 0.0);
  EXPECT_LT(act.get(resonance::step_of(relevant.events[17]->get("step")).value()), 0.0);
}

TEST_F(ResonanceTest, FileFragmentSeeds) {
  const std::vector<std::string> paths = {"/repo/src/app/main.py", "lib/utils.js", "x/a.b/c", "/d/docs/x.md",
                                          "conf/setup.cfg",        "src/later.py", "a/x/y.jsonc"};
  for (const std::string& p : paths) add("file_view", {{"path", p}});
  const resonance::Ordered rec = record();
  StepMap act(rec.smin(), rec.smax(), rec.events.size());
  resonance::seed(act, mem_dir_, "src/app/main.py, utils.js, a.b, docs/x.md and setup.cfg, later.py", rec, {});
  EXPECT_EQ(entries(act), (Entries{{0, 0.9}, {1, 0.9}, {3, 0.9}, {4, 0.9}}));

  StepMap json(rec.smin(), rec.smax(), rec.events.size());
  resonance::seed(json, mem_dir_, "x/y.json5", rec, {});
  EXPECT_EQ(entries(json), (Entries{{6, 0.9}}));

  // A 4 MB run without a qualifying dot does not hide the name after it.
  std::string q;
  while (q.size() < 4000000) q += "ab./";
  StepMap long_q(rec.smin(), rec.smax(), rec.events.size());
  resonance::seed(long_q, mem_dir_, q + " setup.cfg", rec, {});
  EXPECT_EQ(entries(long_q), (Entries{{4, 0.9}}));
}

TEST_F(ResonanceTest, SpineKeepsWhatWasFoundBeforeAFailure) {
  write_fixture();
  const resonance::Ordered rec = record();
  set_graph_source([](std::string_view) {
    return edges_of({{{"src", "t0"}, {"rel", "precedes"}, {"dst", "t2"}},
                     {{"src", "t1"}, {"rel", "related_to"}, {"dst", "t2"}},
                     {{"src", "parse_dates"}, {"rel", "caused_fix"}, {"dst", "t3"}},
                     {{"src", "t1"}, {"rel", "caused_break"}, {"dst", "t3"}},
                     {{"src", "t3"}, {"rel", "caused_fix"}, {"dst", "t1"}},
                     5,
                     {{"src", "t2"}, {"rel", "precedes"}, {"dst", "t3"}}});
  });
  EXPECT_EQ(resonance::event_spine(mem_dir_, rec), (resonance::Spine{{0, 2}, {1, 3}, {3, 1}}));

  set_graph_source([](std::string_view) -> GraphEdges { throw std::runtime_error("unreadable graph"); });
  EXPECT_TRUE(resonance::event_spine(mem_dir_, rec).empty());
  EXPECT_FALSE(resonant_record(mem_dir_, "why").empty());

  // The graph file itself, read through the relation graph.
  set_graph_source(nullptr);
  base::atomic_write(mem_dir_ + "/graph.jsonl", "{\"src\": \"t2\", \"rel\": \"precedes\", \"dst\": \"t3\"}\nnot json\n");
  EXPECT_EQ(resonance::event_spine(mem_dir_, rec), (resonance::Spine{{2, 3}}));
}

// --- Optional passes -------------------------------------------------------------

TEST_F(ResonanceTest, EigenPrior) {
  add("file_view", {{"path", "a.py"}});
  add("file_view", {{"path", "b.py"}});
  const resonance::Ordered rec = record();
  StepMap act(rec.smin(), rec.smax(), rec.events.size());
  EXPECT_TRUE(resonance::eigen_prior(act, rec, {}));
  EXPECT_EQ(entries(act), (Entries{{1, 0.9}, {0, 0.9}}));
}

TEST_F(ResonanceTest, EigenPriorOverOneStepAddsNothing) {
  for (int i = 0; i < 3; ++i) add("file_view", {{"path", "a.py"}, {"step", 5}});
  const resonance::Ordered rec = record();
  StepMap act = map_of(5, 5, {{5, 1.0}});
  EXPECT_FALSE(resonance::eigen_prior(act, rec, {}));
  EXPECT_EQ(entries(act), (Entries{{5, 1.0}}));
}

TEST_F(ResonanceTest, StandingWaveMeetsForwardActivation) {
  edit("a.py", "x");  // 0: the only edit, the only backward source
  views_of(9);        // 1..9
  const resonance::Ordered rec = record();
  StepMap act = map_of(0, 9, {{1, 1.0}, {9, 2.0}, {3, -1.0}});
  // A transition to "fail" is no source.
  const std::vector<OutcomeTransition> trs = {{{"to", "fail"}, {"step", 9}, {"since_step", 8}}};
  resonance::standing_wave(act, rec, {}, trs);
  // back[1] = 2 * 0.5, then + 1.0 + 0.25 + 0.0625 in the second round.
  const double back1 = 1.0 + 1.3125;
  EXPECT_EQ(entries(act), (Entries{{1, 1.0 + std::min(0.8 * (1.0 * back1), 2.5)}, {9, 2.0}, {3, -1.0}}));

  // A fix's steps are sources: 9 now meets backward activation.
  StepMap fixed = map_of(0, 9, {{9, 2.0}});
  resonance::standing_wave(fixed, rec, {}, {{{"to", "pass"}, {"step", 9}}});
  EXPECT_GT(fixed.get(9), 2.0);
  EXPECT_EQ(fixed.size(), 1u);
}

TEST_F(ResonanceTest, PulseEchoTermsAndGains) {
  // Peak 0's terms: charl1 is in 4 texts (above max(3, 5 / 12)), delta1 in 1,
  // foxtr1, echo11 and alpha1 in 2 each: first appearance breaks the tie, so
  // alpha1 is left out. Echoes count as substrings.
  for (const char* cmd : {"foxtr1 echo11 alpha1 delta1 charl1 abc", "foxtr1 charl1", "echo11 charl1 xdelta1x",
                          "charl1 foxtr1z echo11z delta1z", "alpha1 abc"}) {
    add("inspect", {{"cmd", cmd}});
  }
  const resonance::Ordered rec = record();
  StepMap act = map_of(0, 4, {{0, 5.0}});
  resonance::pulse_echo(act, rec);
  // Before the final pulse: 1 +0.5, 2 +1.0, 3 +1.2 (capped), 4 nothing.
  // The pulse: 1 min(2.5 + 0.5 + 0.3, 2), 2 min(1.25 + 0.25 + 0.6, 2),
  // 0 0.25 + 0.25, 3 0.125 + 0.5, 4 0.25 + 0.6.
  const Entries got = entries(act);
  const Entries want = {{0, 5.5}, {1, 2.5}, {2, 3.0}, {3, 1.2 + 0.625}, {4, 0.85}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_DOUBLE_EQ(got[i].second, want[i].second) << got[i].first;
  }
}

TEST_F(ResonanceTest, PulseEchoPeaksTieInKeyOrder) {
  // Nine steps of equal activation: the first eight keys are the peaks, so
  // step 8, last in key order, echoes step 0's term and gains 0.5.
  add("inspect", {{"cmd", "shared_term"}});
  for (int i = 1; i < 8; ++i) add("inspect", {{"cmd", "own_term_" + std::to_string(i)}});
  add("inspect", {{"cmd", "shared_term"}});
  const resonance::Ordered rec = record();
  Entries init;
  for (int s = 0; s <= 8; ++s) init.emplace_back(s, 10.0);
  StepMap act = map_of(0, 8, init);
  resonance::pulse_echo(act, rec);
  // Every step also gains the capped 2.0 of the final pulse.
  EXPECT_EQ(act.get(8), 12.5);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(act.get(s), 12.0) << s;

  // With step 8 among the first keys it is a peak, and gains no echo.
  std::rotate(init.begin(), init.end() - 1, init.end());
  StepMap peak = map_of(0, 8, init);
  resonance::pulse_echo(peak, rec);
  EXPECT_EQ(peak.get(8), 12.0);
  EXPECT_EQ(peak.get(7), 12.0);
}

// --- Rendering -------------------------------------------------------------------

TEST(ResonanceRender, HeadTail) {
  const std::vector<std::tuple<long long, long long, long long>> caps = {
      {110, 43, 27}, {200, 99, 61}, {450, 254, 156}, {1400, 843, 517}, {1600, 967, 593}};
  for (const auto& [cap, head_n, tail_n] : caps) {
    std::string txt;
    for (long long i = 0; i <= cap; ++i) txt += i % 2 ? "é" : "x";
    EXPECT_EQ(resonance::_head_tail(base::cp_slice(txt, 0, cap), cap), base::cp_slice(txt, 0, cap));
    EXPECT_EQ(resonance::_head_tail(txt, cap),
              base::cp_slice(txt, 0, head_n) + " …[" + std::to_string(cap + 1 - head_n - tail_n) + " chars omitted]… " +
                  base::cp_slice(txt, -tail_n, cap + 1))
        << cap;
    EXPECT_LE(base::cp_len(resonance::_head_tail(txt, cap)), static_cast<std::size_t>(cap));
  }
  EXPECT_NE(resonance::_head_tail(std::string(111, 'a'), 110).find("…[41 chars omitted]…"), std::string::npos);
}

TEST_F(ResonanceTest, RenderHeadLinesAndMarkers) {
  views_of(4);                                        // 0..3
  edit("src/a.py", "one");                            // 4
  edit("src/b.py", "b");                              // 5
  edit("./src/a.py", "other path text");              // 6
  views_of(2);                                        // 7, 8
  edit("src/a.py", "two");                            // 9
  add("command", {{"cmd", "make"}});                  // 10: ok absent
  add("command", {{"cmd", "make"}, {"ok", 0}, {"obs", "zero"}});  // 11
  add("file_create", {{"path", "src/a.py"}, {"new", "three"}, {"ok", true}});  // 12
  add("command", {{"cmd", "make"}, {"ok", false}, {"obs", "bad\nthing"}, {"result", "same"}});  // 13
  add("command", {{"cmd", "make"}, {"ok", false}, {"obs", "bad"}, {"result", "same"}});         // 14
  const resonance::Ordered rec = record();
  const StepMap act(rec.smin(), rec.smax(), rec.events.size());
  const std::string text = resonance::render(rec, act, "", {});
  const std::vector<std::string> ls = lines(text);
  auto line_of = [&](const std::string& head) {
    for (const std::string& l : ls) {
      if (base::starts_with(l, head)) return l;
    }
    return std::string("(missing " + head + ")");
  };
  EXPECT_EQ(ls[0],
            "## Resonance profile of the record (every step with content, resonant peaks in extra depth; edits later "
            "superseded are branch-labelled):");
  EXPECT_EQ(line_of("[step 4]"), "[step 4] file_edit: src/a.py [ok] [later modified at step 9]");
  EXPECT_EQ(line_of("[step 6]"), "[step 6] file_edit: ./src/a.py [ok]");
  EXPECT_EQ(line_of("[step 9]"), "[step 9] file_edit: src/a.py [ok] [later modified at step 12]");
  EXPECT_EQ(line_of("[step 12]"), "[step 12] file_create: src/a.py [ok]");
  EXPECT_EQ(line_of("[step 10]"), "[step 10] command: make");
  EXPECT_EQ(line_of("[step 11]"), "[step 11] command: make [FAILED]");
  const std::string tail = text.substr(text.find("[step 11]"));
  EXPECT_EQ(tail,
            "[step 11] command: make [FAILED]\n"
            "[step 12] file_create: src/a.py [ok]\n"
            "    → three\n"
            "[step 13] command: make [FAILED]\n"
            "    → same\n"
            "    ✗ bad⏎thing\n"
            "[step 14] command: make [FAILED]\n"
            "    → same\n"
            "    ✗ bad");

  ResonanceOptions dedup;
  dedup.entropy_dedup = true;
  const std::string deduped = resonance::render(rec, act, "", dedup);
  EXPECT_NE(deduped.find("superseded are branch-labelled; repeated outputs shown once):\n"), std::string::npos);
  EXPECT_TRUE(base::ends_with(deduped,
                              "[step 14] command: make [FAILED]\n"
                              "    → (output identical to step 13)\n"
                              "    ✗ bad"))
      << deduped;

  // The cut falls at exactly budget_chars characters, inside a line or the
  // header, and ends with its mark where the budget leaves room for one.
  for (long long budget : {0LL, 5LL, 150LL, 200LL}) {
    ResonanceOptions cut;
    cut.budget_chars = budget;
    const std::string held = resonance::render(rec, act, "", cut);
    EXPECT_EQ(base::cp_len(held), static_cast<std::size_t>(budget));
    if (budget < 100) {
      EXPECT_EQ(held, base::cp_head(text, static_cast<std::size_t>(budget)));
      continue;
    }
    const std::string mark = fmt::format(" … [cut: the profile keeps its first {} characters]", budget);
    EXPECT_EQ(held, base::cp_head(text, static_cast<std::size_t>(budget) - base::cp_len(mark)) + mark);
  }
  // A subject of 111 characters is clipped.
  add("command", {{"cmd", std::string(111, 'c')}});
  const std::string clipped = resonance::render(record(), act, "", {});
  EXPECT_NE(clipped.find("[step 15] command: " + std::string(43, 'c') + " …[41 chars omitted]… " +
                         std::string(27, 'c')),
            std::string::npos);
}

TEST_F(ResonanceTest, RenderDepths) {
  for (int i = 0; i < 25; ++i) add("command", {{"cmd", "run"}, {"result", std::string(2000, 'r')}});
  add("command", {{"cmd", "run"}, {"result", std::string(450, 'r')}});  // 25
  add("command", {{"cmd", "run"}, {"result", std::string(451, 'r')}});  // 26
  edit("a.py", std::string(451, 'n'));                                   // 27
  const resonance::Ordered rec = record();
  auto body_lengths = [&](const std::string& text) {
    std::vector<std::size_t> out;
    for (const std::string& l : lines(text)) {
      if (base::starts_with(l, "    → ")) out.push_back(base::cp_len(l) - 6);
    }
    return out;
  };
  const std::size_t clipped450 = base::cp_len(resonance::_head_tail(std::string(2000, 'r'), 450));
  // Twenty steps of distinct positive activation: the 15 highest are peaks.
  Entries init;
  for (int s = 0; s < 20; ++s) init.emplace_back(s, 1.0 + s);
  const std::vector<std::size_t> depths = body_lengths(resonance::render(rec, map_of(0, 27, init), "", {}));
  ASSERT_EQ(depths.size(), 28u);
  EXPECT_EQ(std::count(depths.begin(), depths.begin() + 20, depths[19]), 15);
  EXPECT_EQ(depths[19], base::cp_len(resonance::_head_tail(std::string(2000, 'r'), 1400)));
  for (int s = 0; s < 5; ++s) EXPECT_EQ(depths[s], clipped450) << s;
  for (int s = 20; s < 25; ++s) EXPECT_EQ(depths[s], clipped450) << s;
  // The cap boundary: 450 whole; a result of 451 clipped head and tail; a
  // new text of 451 loses its last character, and says so.
  EXPECT_EQ(depths[25], 450u);
  EXPECT_EQ(depths[26], base::cp_len(resonance::_head_tail(std::string(451, 'r'), 450)));
  EXPECT_EQ(depths[27], 450u + base::cp_len(" … [cut: 450 of 451 characters]"));

  // Energy mode: a quarter of the activation reaches 1600, none stays at 450;
  // a budget below 225 per event plus 4000 leaves every body at 450.
  ResonanceOptions energy;
  energy.energy_budget = true;
  const StepMap quarter = map_of(0, 27, {{0, 1.0}, {1, 3.0}});
  const std::vector<std::size_t> e = body_lengths(resonance::render(rec, quarter, "", energy));
  EXPECT_EQ(e[0], base::cp_len(resonance::_head_tail(std::string(2000, 'r'), 1600)));  // 450 + 0.25 * pool
  EXPECT_EQ(e[2], clipped450);
  energy.budget_chars = 225 * 28 + 4000;
  const std::vector<std::size_t> none = body_lengths(resonance::render(rec, quarter, "", energy));
  EXPECT_EQ(none[0], clipped450);
  EXPECT_EQ(none[1], clipped450);
}

TEST_F(ResonanceTest, RenderRescuesQueryMatchedLines) {
  auto body = [](const std::vector<std::string>& tail) {
    std::string b = std::string(600, 'x');
    for (const std::string& l : tail) b += "\n" + l;
    return b;
  };
  // Step 0: five matching lines past the cut; the two with most hits come
  // back, the earlier first among equals; one is already shown.
  edit("a.py", "  parser shown\n" + body({"parser one", "parser cache break two", "parser cache break three",
                                          "cache four", "parser shown"}));
  // Steps 1..7: one matching line each, two hits.
  for (int i = 1; i <= 7; ++i) edit("b.py", body({"parser cache at " + std::to_string(i)}));
  const resonance::Ordered rec = record();
  const StepMap act(rec.smin(), rec.smax(), rec.events.size());
  const std::string q = "why did the parser cache break?";
  const std::string text = resonance::render(rec, act, q, {});
  EXPECT_NE(text.find("\n      ⋯ query-matched lines: parser cache break two | parser cache break three\n[step 1]"),
            std::string::npos)
      << text;
  for (int i = 1; i <= 7; ++i) {
    EXPECT_NE((text + "\n").find("x … [cut: 450 of 618 characters]\n      ⋯ query-matched lines: parser cache at " +
                                  std::to_string(i) + "\n"),
              std::string::npos)
        << i;
  }

  // At most twelve in all: more hits first, then the latest steps.
  for (int i = 8; i <= 12; ++i) edit("b.py", body({"parser cache at " + std::to_string(i)}));
  const std::string capped = resonance::render(record(), act, q, {});
  std::size_t marks = 0;
  for (std::size_t at = capped.find("⋯ query-matched lines: "); at != std::string::npos;
       at = capped.find("⋯ query-matched lines: ", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 11u);  // step 0 (two lines), then steps 12 down to 3
  EXPECT_NE(capped.find("lines: parser cache break two | parser cache break three"), std::string::npos);
  EXPECT_NE(capped.find("lines: parser cache at 3\n"), std::string::npos);
  EXPECT_EQ(capped.find("lines: parser cache at 2"), std::string::npos);
  EXPECT_EQ(capped.find("lines: parser cache at 1\n"), std::string::npos);

  // Terms of fewer than four characters and stop words rescue nothing.
  EXPECT_EQ(resonance::render(rec, act, "why did the cat and dog", {}).find("⋯"), std::string::npos);
}

// --- The view -------------------------------------------------------------------

TEST_F(ResonanceTest, WholeView) {
  EXPECT_EQ(resonant_record(mem_dir_, "anything"), "");
  // Stored steps order the record; the rest are numbered on reading.
  add("file_view", {{"path", "late.py"}, {"step", 1000000000000LL}});
  write_fixture();
  const std::string text = resonant_record(mem_dir_, "zzzz");
  EXPECT_TRUE(base::starts_with(text, "## Resonance profile of the record")) << text;
  EXPECT_TRUE(base::ends_with(text, "[step 4] test_run: pytest tests/a.py [ok]\n[step 1000000000000] file_view: late.py")) << text;

  ResonanceOptions all;
  all.entropy_dedup = all.energy_budget = all.pulse_echo = all.standing_wave = all.eigen_prior = all.induction =
      all.relational = true;
  const std::string everything = resonant_record(mem_dir_, "why did step 3 fail in src/app.py", all);
  EXPECT_NE(everything.find("; repeated outputs shown once):"), std::string::npos);
  EXPECT_NE(everything.find("[step 4] test_run: pytest tests/a.py [ok]\n[step 1000000000000]"), std::string::npos) << everything;
}

}  // namespace
}  // namespace tamberlow::event_journal
