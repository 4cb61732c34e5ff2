/*
 * Runs the outcome feedback pass on stored memories with scripted verdicts and checks its traces
 * in the entries log: salience records, feedback records and the separate file of uses. A test
 * stores memories, records them as injected, then judges; the order of injection gives the numbers
 * that the verdicts refer to. Revision goes through a fake bound to the engine's revise seam,
 * which notes every attempt before it answers, so attempts and successes can be told apart.
 * Automatic revision is off unless a test turns it on by variable or file.
 */
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/ingest_test_support.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

using ::testing::ElementsAre;

class OutcomeFeedbackTest : public ExtractorIngestTest {
 protected:
  // Either switch alone turns revision on, so both are cleared, and the file again on the way out.
  // A missing file only makes remove fail, which does not matter here.
  void SetUp() override {
    ExtractorIngestTest::SetUp();
    env_.unset("TAMBERLOW_AUTO_REVISE");
    std::remove((data_root() + "/memory-auto-revise").c_str());
  }
  void TearDown() override {
    std::remove((data_root() + "/memory-auto-revise").c_str());
    ExtractorIngestTest::TearDown();
  }

  // Stores a memory and returns its id.
  std::string memory(const std::string& text, Json extra = Json::object()) {
    return store(text, std::move(extra))["id"].get<std::string>();
  }
  // The position in ids becomes the memory's number in the prompt, and so the "i" that a verdict
  // must use.
  void inject(const std::vector<std::string>& ids, const std::string& ws = "ws1") {
    std::vector<Json> js(ids.begin(), ids.end());
    eng_->for_tests().corpus._record_injected(root(), ws, js);
  }
  // The pass with the extractor answering `reply`.
  int judge(const Json& reply, const std::string& transcript = "the agent ran the tests") {
    // The rule is keyed to a marker that only the judging prompt needs to contain. The script has
    // to be in place before the pass starts.
    Extractor::script(Json::array({{{"match", "MEMORIES:"}, {"reply", base::dump_compact(reply)}}}));
    return eng_->for_tests().extraction.outcome_feedback("ws1", root(), transcript);
  }
  // The log's side records of one kind ("set_salience", "feedback") about `id`.
  std::vector<Json> side(const std::string& kind, const std::string& id) const {
    std::vector<Json> out;
    for (const Json& r : tamberlow::testing::read_json_lines(jp())) {
      // A side record keeps the memory's id under the key that names its kind. The contains check
      // must come first, since [] on a const map requires the key to exist.
      if (r.contains(kind) && r[kind] == id) out.push_back(r);
    }
    return out;
  }
  // Every value written, oldest first, so a second write or a missing one shows, not just the
  // final salience.
  std::vector<double> saliences(const std::string& id) const {
    std::vector<double> out;
    for (const Json& r : side("set_salience", id)) out.push_back(r["value"].get<double>());
    return out;
  }
  // Searches each record's text for the id, so a record counts once at most and the name of its id
  // field does not matter.
  std::size_t uses(const std::string& id) const {
    std::size_t n = 0;
    for (const Json& r : tamberlow::testing::read_json_lines(entry_vault::uses_path(jp()))) n += r.dump().find(id) != std::string::npos;
    return n;
  }
  // A revise that records its calls and answers as `how` says; the ids in
  // `refused_` are refused whatever `how` says.
  enum class Revise { kWorks, kThrows, kRefuses };
  // Replaces whatever revise the engine had bound and returns the list of calls, which lives in
  // the fixture and grows as the pass runs.
  std::vector<ReviseArgs>& fake_revise(Revise how = Revise::kWorks) {
    eng_->for_tests().extraction.revise = [this, how](const ReviseArgs& a) -> Json {
      // Noted before the outcome is chosen, so throwing and refused attempts are counted too.
      revised_.push_back(a);
      if (how == Revise::kThrows) throw std::runtime_error("revise failed");
      if (how == Revise::kRefuses || refused_.contains(a.entry_id)) {
        return Json{{"error", "not current \u2014 revise the latest version (see get)"}};
      }
      return Json{{"ok", true}, {"id", "new-" + a.entry_id}, {"superseded", a.entry_id}};
    };
    return revised_;
  }

  // Four memories (their ids into `ids`) and an answer that finds each
  // contradicted, with a fix and evidence from the turn.
  Json four_contradicted(std::vector<std::string>& ids) {
    Json reply = Json::array();
    for (int i = 0; i < 4; ++i) {
      ids.push_back(memory("memory " + std::to_string(i), {{"salience", 0.6}}));
      // The evidence is the default transcript of judge() word for word, 23 characters and so
      // above the minimum of 12. The number i fits only if the caller injects ids in the order
      // they were added here.
      reply.push_back({{"i", i}, {"v", "contradicted"}, {"fix", "fixed"}, {"evidence", "the agent ran the tests"}});
    }
    return reply;
  }

  std::vector<ReviseArgs> revised_;
  std::set<std::string> refused_;
};

TEST_F(OutcomeFeedbackTest, NothingToJudgeAsksNoModel) {
  const std::string a = memory("The build uses make");
  const std::string gone = memory("The tests use nose");
  // Retires the memory in the log. Its id can still be recorded as injected, but it is no longer
  // among the entries loaded for the pass.
  ASSERT_TRUE(entry_vault::append_invalidation(jp(), gone));
  const Json reply = Json::array({{{"i", 0}, {"v", "confirmed"}}});

  inject({a}, "other-ws");
  EXPECT_EQ(judge(reply), 0);  // nothing injected into this workspace
  inject({gone});
  EXPECT_EQ(judge(reply), 0);  // only a retired memory
  EXPECT_EQ(Extractor::last_prompt(), "");
  // From here on a current memory is injected, so only the empty transcript, and after it the
  // missing extractor, can stop the pass.
  inject({a});
  EXPECT_EQ(judge(reply, ""), 0);  // empty transcript
  EXPECT_EQ(Extractor::last_prompt(), "");
  env_.unset("TAMBERLOW_LLM_URL");
  EXPECT_EQ(judge(reply), 0);  // no extractor, and none is started
  EXPECT_TRUE(side("feedback", a).empty());
}

// The memories and the start of the turn: its first 8000 code points at an
// extractor with room for them, and at one whose context they pass (the
// suite's, with a real server's default of 4096 tokens), as much of that
// beginning as fits, the instructions and the memories whole.
TEST_F(OutcomeFeedbackTest, PromptShowsNumberedMemoriesAndTheStartOfTheTurn) {
  std::string long_text;
  // Four code points a round but five bytes, so a cut that counted bytes would end too early. The
  // z characters added after the loop lie past the limit of 160 and must not be shown.
  for (int i = 0; i < 40; ++i) long_text += "é" + std::to_string(i % 10) + "ab";  // 160 code points, more bytes
  long_text += std::string(40, 'z');
  const std::string a = memory("Short memory");
  const std::string b = memory(long_text);
  // Injected in the reverse of the order they were stored: the long memory must be number 0.
  inject({b, a});
  std::string turn;
  for (int i = 0; i < 2500; ++i) turn += "ü" + std::string("xyz");  // 10000 code points
  // Everything up to the transcript, written out literally, which also checks that the long memory
  // is cut at 160 code points and the short one is whole.
  const std::string head = std::string(llm_instructions::AUTO_FEEDBACK_PROMPT) + "\n\nMEMORIES:\n0. " +
                           base::cp_head(long_text, 160) + "\n1. Short memory\n\nTRANSCRIPT:\n";
  const std::string start = base::cp_head(turn, 8000);
  EXPECT_EQ(base::cp_len(base::cp_head(long_text, 160)), 160u);

  judge(Json::array(), turn);
  const std::string cut = Extractor::last_prompt();
  ASSERT_TRUE(cut.starts_with(head)) << cut.substr(0, 2000);
  const std::string kept = cut.substr(head.size());
  EXPECT_FALSE(kept.empty());
  // Strictly shorter than the 8000 code points allowed (10000 bytes here): the small context, not
  // FEEDBACK_TRANSCRIPT_CHARS, made this cut.
  EXPECT_LT(kept.size(), start.size());
  EXPECT_TRUE(start.starts_with(kept));

  tamberlow::testing::TempDir dir;
  // A second server with a context of 16384 tokens, enough that only the limit of 8000 code points
  // applies.
  const std::string roomy = standin_models::server_with(
      dir,
      {{"STANDIN_SCRIPT", dir.write("script.json", R"([{"match": "MEMORIES:", "reply": "[]"}])")},
       {"STANDIN_LAST_REQUEST_FILE", dir.file("last.json")}},
      {"-c", "16384"});
  ASSERT_FALSE(roomy.empty());
  env_.set("TAMBERLOW_LLM_URL", roomy);
  // Called directly, not through judge(), which would script the suite's own extractor; this
  // server already has its script.
  eng_->for_tests().extraction.outcome_feedback("ws1", root(), turn);
  // The fallbacks turn a missing or unreadable request file into a failed assertion below instead
  // of an exception.
  const Json sent = base::parse_json(base::read_file(dir.file("last.json")).value_or("{}")).value_or(Json());
  ASSERT_TRUE(sent.contains("messages")) << sent.dump();
  EXPECT_EQ(sent["messages"].back()["content"], head + start);
}

TEST_F(OutcomeFeedbackTest, JudgementsAreReadLeniently) {
  const std::vector<std::string> ids = {memory("first"), memory("second"), memory("third")};
  inject(ids);
  struct Case {
    Json judgement;
    int judged;  // position of the memory judged, -1 for none
  };
  // A fraction is cut toward zero as a number (1.7 judges memory 1) but refused as text ("1.5"). 3
  // is the first number past the three memories, and true is neither a number nor a text.
  const Case cases[] = {
      {{{"i", "2"}, {"v", "confirmed"}}, 2},
      {{{"i", " 1 "}, {"v", "confirmed"}}, 1},
      {{{"i", 1.7}, {"v", "confirmed"}}, 1},
      {{{"i", 0}, {"v", " Confirmed "}}, 0},
      {{{"i", -1}, {"v", "confirmed"}}, -1},
      {{{"i", 3}, {"v", "confirmed"}}, -1},
      {{{"v", "confirmed"}}, -1},
      {{{"i", "1.5"}, {"v", "confirmed"}}, -1},
      {{{"i", true}, {"v", "confirmed"}}, -1},
      {{{"i", 0}, {"v", "helpful"}}, -1},
      {{{"i", 0}, {"v", "wrong"}}, -1},
      {{{"i", 0}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.judgement.dump());
    std::vector<std::size_t> before;
    // The memories are reused by every case and the log only grows, so each case compares with the
    // counts from before it.
    for (const std::string& id : ids) before.push_back(side("feedback", id).size());
    EXPECT_EQ(judge(Json::array({c.judgement})), c.judged < 0 ? 0 : 1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(side("feedback", ids[k]).size(), before[k] + (k == c.judged ? 1 : 0)) << "memory " << k;
    }
  }
}

TEST_F(OutcomeFeedbackTest, VerdictsMoveSalienceAndLeaveAutomaticRecords) {
  struct Case {
    const char* verdict;
    Json salience;
    double written;
  };
  // 0.97 + 0.06 would be 1.03 and is capped at 1.0; 0.08 halved is 0.04 and is raised to the floor
  // of 0.05. Null and 0 both start from the default 0.5, giving 0.56 when confirmed and, for null,
  // 0.25 when contradicted.
  const Case cases[] = {
      {"confirmed", 0.97, 1.0}, {"confirmed", 0.5, 0.56}, {"confirmed", nullptr, 0.56}, {"confirmed", 0, 0.56},
      {"contradicted", 0.6, 0.3}, {"contradicted", 0.08, 0.05}, {"contradicted", nullptr, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verdict) + " " + c.salience.dump());
    const std::string id = memory("a memory", {{"salience", c.salience}});
    inject({id});
    // Fix and evidence would qualify for a revision, but the switch is off, so a contradiction
    // only demotes.
    EXPECT_EQ(judge(Json::array({{{"i", 0}, {"v", c.verdict}, {"fix", "x"}, {"evidence", "the agent ran the tests"}}})), 1);
    EXPECT_THAT(saliences(id), ElementsAre(c.written));
    EXPECT_EQ(uses(id), std::string(c.verdict) == "confirmed" ? 1u : 0u);
    std::vector<Json> fb = side("feedback", id);
    ASSERT_EQ(fb.size(), 1u);
    // The exact keys in the order written: a verdict that revised nothing must carry no "revised"
    // key at all, not a false one.
    std::vector<std::string> keys;
    for (auto it = fb[0].begin(); it != fb[0].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("feedback", "verdict", "auto", "at"));
    EXPECT_EQ(fb[0]["verdict"], c.verdict);
    EXPECT_EQ(fb[0]["auto"], true);
    const std::string at = fb[0]["at"];
    // Whole seconds and a numeric offset: 10 for the date, 1 for the T, 8 for the time and 6 for
    // +00:00.
    EXPECT_EQ(at.size(), 25u);
    EXPECT_TRUE(base::ends_with(at, "+00:00")) << at;
  }
}

// Passes that judge one memory at once each raise it from the value the
// others left, not from the one they all read before the model call.
TEST_F(OutcomeFeedbackTest, ConcurrentVerdictsAllCount) {
  const std::string id = memory("a memory", {{"salience", 0.5}});
  inject({id});
  // Scripted once before the threads start; judge() would set the script again from each of them.
  Extractor::script(Json::array({{{"match", "MEMORIES:"}, {"reply", R"([{"i": 0, "v": "confirmed"}])"}}}));
  constexpr int kPasses = 4;
  std::vector<std::thread> passes;
  for (int t = 0; t < kPasses; ++t) {
    passes.emplace_back(
        [&] { EXPECT_EQ(eng_->for_tests().extraction.outcome_feedback("ws1", root(), "the agent ran the tests"), 1); });
  }
  for (auto& p : passes) p.join();
  const std::vector<double> written = saliences(id);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kPasses));
  // Four boosts from 0.5 give 0.74. Had each pass used the value it loaded before the model call,
  // the last write would be 0.56. The tolerance covers the rounding of repeated addition.
  EXPECT_NEAR(written.back(), 0.5 + kPasses * FEEDBACK_CONFIRM_BOOST, 1e-9);
}

TEST_F(OutcomeFeedbackTest, ContradictionsAreRevisedOnlyWithQuotedEvidence) {
  // The quote lies past the part of the turn the model saw, with other
  // capitals and spacing.
  const std::string turn = std::string(9000, '.') + "\nERROR:   Module  NOT found\n";
  const std::string quote = "module not found";  // 16 characters
  struct Case {
    const char* name;
    const char* revise_switch;  // TAMBERLOW_AUTO_REVISE, "" unset; "file" the data-root file
    Json extra;
    std::string fix;
    std::string evidence;
    int revise;  // 0 unbound, 1 working, 2 throwing, 3 refusing
    bool revised;
  };
  // "ERROR: modul" has exactly 12 characters and "error: modu" 11, either side of
  // FEEDBACK_MIN_EVIDENCE_CHARS. "module was found" is long enough, but the turn does not contain
  // it.
  const Case cases[] = {
      {"revised", "1", Json::object(), "Use the pkg loader", quote, 1, true},
      {"switch file", "file", Json::object(), "Use the pkg loader", quote, 1, true},
      {"twelve characters", "1", Json::object(), "fix", "ERROR: modul", 1, true},
      {"eleven characters", "1", Json::object(), "fix", "error: modu", 1, false},
      {"not in the turn", "1", Json::object(), "fix", "module was found", 1, false},
      {"empty fix", "1", Json::object(), "  ", quote, 1, false},
      {"pinned", "1", {{"pinned", true}}, "fix", quote, 1, false},
      {"switch off", "0", Json::object(), "fix", quote, 1, false},
      {"revise fails", "1", Json::object(), "fix", quote, 2, false},
      {"revise refuses", "1", Json::object(), "fix", quote, 3, false},
      {"no revise yet", "1", Json::object(), "fix", quote, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.revise_switch) == "file") {
      env_.unset("TAMBERLOW_AUTO_REVISE");
      // Empty on purpose: the file's existence is the switch, not its content.
      ASSERT_TRUE(base::atomic_write(data_root() + "/memory-auto-revise", ""));
    } else {
      env_.set("TAMBERLOW_AUTO_REVISE", c.revise_switch);
      // A file left from the case before would keep revision on even with the variable at "0".
      std::remove((data_root() + "/memory-auto-revise").c_str());
    }
    revised_.clear();
    // Drops the fake of the previous case, so a case with revise 0 runs with none bound.
    eng_->for_tests().extraction.revise = nullptr;
    if (c.revise != 0) fake_revise(c.revise == 2 ? Revise::kThrows : c.revise == 3 ? Revise::kRefuses : Revise::kWorks);
    Json extra = c.extra;
    extra["salience"] = 0.6;
    const std::string id = memory("Loader is at lib/old.py", extra);
    inject({id});
    // One verdict is applied in every case, since a contradiction that cannot revise still
    // demotes.
    EXPECT_EQ(judge(Json::array({{{"i", 0}, {"v", "contradicted"}, {"fix", c.fix}, {"evidence", c.evidence}}}), turn), 1);

    // Throwing and refusing fakes were called too; a working one was called only where the case
    // expects a revision.
    const bool asked = c.revised || c.revise >= 2;
    ASSERT_EQ(revised_.size(), asked ? 1u : 0u);
    if (asked) {
      EXPECT_EQ(revised_[0].ws, "ws1");
      EXPECT_EQ(revised_[0].root, root());
      EXPECT_EQ(revised_[0].entry_id, id);
      EXPECT_EQ(revised_[0].text, c.fix);
      EXPECT_EQ(revised_[0].why, "auto-correction: this turn's record contradicted it");
    }
    std::vector<Json> fb = side("feedback", id);
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].contains("revised"), c.revised);
    if (c.revised) {
      EXPECT_EQ(fb[0]["revised"], true);
    }
    // A revised memory keeps its salience untouched; otherwise 0.6 is halved to 0.3.
    EXPECT_EQ(saliences(id), c.revised ? std::vector<double>{} : std::vector<double>{0.3});
  }
}

TEST_F(OutcomeFeedbackTest, OneTurnRevisesAtMostThreeMemories) {
  env_.set("TAMBERLOW_AUTO_REVISE", "1");
  fake_revise();
  std::vector<std::string> ids;
  const Json reply = four_contradicted(ids);
  inject(ids);
  // The limit caps revisions, not verdicts: the fourth memory is demoted and still counts.
  EXPECT_EQ(judge(reply), 4);
  ASSERT_EQ(revised_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(revised_[i].entry_id, ids[i]);
    EXPECT_TRUE(saliences(ids[i]).empty());
  }
  EXPECT_THAT(saliences(ids[3]), ElementsAre(0.3));
  EXPECT_FALSE(side("feedback", ids[3])[0].contains("revised"));
}

TEST_F(OutcomeFeedbackTest, ARefusedRevisionIsNoRevisionAndUsesNoneOfTheThree) {
  env_.set("TAMBERLOW_AUTO_REVISE", "1");
  fake_revise();
  std::vector<std::string> ids;
  const Json reply = four_contradicted(ids);
  refused_.insert(ids[0]);
  inject(ids);
  EXPECT_EQ(judge(reply), 4);
  // Four attempts for three successes: after the refusal only two revisions have been used when
  // the last memory comes up, so it is still revised.
  ASSERT_EQ(revised_.size(), 4u);
  EXPECT_THAT(saliences(ids[0]), ElementsAre(0.3));
  EXPECT_FALSE(side("feedback", ids[0])[0].contains("revised"));
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(saliences(ids[i]).empty());
    EXPECT_EQ(side("feedback", ids[i])[0]["revised"], true);
  }
}

TEST_F(OutcomeFeedbackTest, EveryElementStandsAloneUntilOneIsNotAMap) {
  const std::string a = memory("first", {{"salience", 0.5}});
  const std::string b = memory("second", {{"salience", 0.5}});
  inject({a, b});
  // The same memory twice: two sets of records from the same base.
  EXPECT_EQ(judge(Json::array({{{"i", 0}, {"v", "confirmed"}}, {{"i", 0}, {"v", "confirmed"}}})), 2);
  // 0.56 twice, not 0.56 and then 0.62, because the second verdict starts from the base kept at
  // the first.
  EXPECT_THAT(saliences(a), ElementsAre(0.56, 0.56));
  EXPECT_EQ(uses(a), 2u);
  EXPECT_EQ(side("feedback", a).size(), 2u);

  // A bare number ends the pass: what came before stays, the result is 0.
  EXPECT_EQ(judge(Json::array({{{"i", 1}, {"v", "confirmed"}}, 5, {{"i", 0}, {"v", "confirmed"}}})), 0);
  EXPECT_EQ(side("feedback", b).size(), 1u);
  EXPECT_EQ(side("feedback", a).size(), 2u);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
