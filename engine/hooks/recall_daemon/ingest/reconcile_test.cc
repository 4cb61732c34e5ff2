/*
 * These tests run reconciliation end to end against a real entry log, with a scripted extractor in
 * place of the model and a table of fixed vectors in place of the embedder. A test stores entries,
 * sets the vectors, scripts a reply and reconciles; it then checks the prompt sent, the result
 * returned, the candidates as edited in place and the salience records appended to the log.
 * Replies name pairs by their number in the prompt, not by candidate index, so the scripted
 * numbers depend on which candidates were skipped before.
 */
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/ingest_test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

namespace tamberlow::recall_daemon::testing {
namespace {

// Reconciliation writes through the records, so its edits show in the test's own const vector of
// candidates. That is why kept can be compared with cs even after an update has changed a
// candidate.
class ReconcileTest : public ExtractorIngestTest {
 protected:
  // Goes through the channel scope of the workspace with the wider reach, which also pairs
  // candidates that are merely near an entry. Tests of the narrower reach call reconcile_into
  // themselves.
  ReconcileResult reconcile(const std::vector<Record>& cs) {
    return eng_->for_tests().ingest._reconcile_candidates("ws1", root(), cs);
  }
  // The match text stands in front of each pair's candidate, so it occurs in any reconciliation
  // prompt that has a pair.
  void answer(const std::string& reply) { Extractor::script(Json::array({{{"match", "NEW:"}, {"reply", reply}}})); }

  // The salience records appended to the log, as (id, value).
  std::vector<std::pair<std::string, double>> salience_records() const {
    std::vector<std::pair<std::string, double>> out;
    // Read from the raw log and not from the current entries, since only the log shows how often a
    // raise was appended. A missing log gives an empty list.
    std::optional<std::string> log = base::read_file(jp());
    for (const std::string& line : base::split_lf(log.value_or(""))) {
      std::optional<Json> rec = base::parse_json(line);
      if (rec && rec->contains("set_salience")) out.emplace_back((*rec)["set_salience"], (*rec)["value"].get<double>());
    }
    return out;
  }
};

TEST_F(ReconcileTest, PromptNumbersThePairsAndAConfirmDropsTheCandidate) {
  Json a = store("Tests run with pytest -q");
  Json b = store("Deploy target is fly.io", {{"salience", 0.97}});
  // The unrelated fact has an axis of its own, so its similarity to both entries is 0 and it forms
  // no pair. The other two candidates each come near one entry.
  use_table_embedder({
      {"Tests run with pytest -q", axis(0)},
      {"Deploy target is fly.io", axis(2)},
      {"Unrelated new fact", axis(4)},
      {"Run the tests with pytest", at_sim(0.7)},
      {"We deploy to fly.io", {0.0f, 0.0f, 0.6f, 0.8f, 0.0f, 0.0f}},  // exactly 0.6: the lower bound is in
  });
  const std::vector<Record> cs = cands({{{"text", "Unrelated new fact"}},
                                        {{"text", "Run the tests with pytest"}},
                                        {{"text", "We deploy to fly.io"}}});
  // Candidate 0 has no pair, so pair 0 is candidate 1 and pair 1 is candidate 2. The reply also
  // has text before the array, and an op with blanks and a capital, which must still read as a
  // confirm.
  answer(R"(<think>both restate</think>[{"i": 0, "op": "separate"}, {"i": 1, "op": " Confirm "}, {"i": 0, "op": "confirm"}])");
  ReconcileResult r = reconcile(cs);

  EXPECT_EQ(Extractor::last_prompt(), std::string(llm_instructions::RECONCILE_PROMPT) +
                                          "\n\n0. NEW: Run the tests with pytest\n   EXISTING: Tests run with pytest -q"
                                          "\n1. NEW: We deploy to fly.io\n   EXISTING: Deploy target is fly.io");
  // Pair 0 got two verdicts: the later one decides.
  EXPECT_EQ(r.confirmed, 2);
  ASSERT_EQ(r.kept.size(), 1u);
  EXPECT_EQ(r.kept[0], cs[0]);
  // Raises follow the order of the pairs. The second entry starts at 0.97, so its boost is cut off
  // at the cap of 1.0.
  EXPECT_EQ(salience_records(), (std::vector<std::pair<std::string, double>>{{a["id"], 0.58}, {b["id"], 1.0}}));
  EXPECT_EQ(current().at(a["id"])["salience"], 0.58);
}

// Two candidates of one turn that restate one entry raise it once, from its
// salience before the turn: the confirmations do not compound.
TEST_F(ReconcileTest, TwoConfirmationsOfOneEntryRaiseItOnce) {
  Json a = store("Tests run with pytest -q");
  use_table_embedder({
      {"Tests run with pytest -q", axis(0)},
      {"Run the tests with pytest", at_sim(0.7)},
      {"The tests use pytest", at_sim(0.8)},
  });
  const std::vector<Record> cs = cands({{{"text", "Run the tests with pytest"}}, {{"text", "The tests use pytest"}}});
  answer(R"([{"i": 0, "op": "confirm"}, {"i": 1, "op": "confirm"}])");
  ReconcileResult r = reconcile(cs);
  // The count is of candidates dropped, not of entries raised: two here, although the log gets a
  // single salience record.
  EXPECT_EQ(r.confirmed, 2);
  EXPECT_TRUE(r.kept.empty());
  EXPECT_EQ(salience_records(), (std::vector<std::pair<std::string, double>>{{a["id"], 0.58}}));
  EXPECT_EQ(current().at(a["id"])["salience"], 0.58);
}

TEST_F(ReconcileTest, AnUpdateLinksTheCandidateAndRaisesItAfterARecentUse) {
  Json used = store("Port is 8080");
  // The recorded use makes this entry recently used, which the raise on update depends on; the
  // cache entry gets no use and serves as the contrast.
  ASSERT_TRUE(entry_vault::append_use(jp(), used["id"].get<std::string>()));
  Json idle = store("Cache is redis");
  Json odd = store("Queue is rabbit", {{"last_used", "not a time"}});
  // Both port candidates have the same vector and pair with the same entry. The cache and queue
  // candidates each reach 0.8 with their own entry, through the one component they share with its
  // axis.
  use_table_embedder({
      {"Port is 8080", axis(0)},
      {"Cache is redis", axis(2)},
      {"Queue is rabbit", axis(4)},
      {"Port is now 9090", at_sim(0.8)},
      {"Port moved to 9091", at_sim(0.8)},
      {"Cache is now memcached", {0.0f, 0.0f, 0.8f, 0.6f, 0.0f, 0.0f}},
      {"Queue is now kafka", {0.0f, 0.0f, 0.0f, 0.0f, 0.8f, 0.6f}},
  });
  // The saliences cover the cases of the raise: near the cap, missing, paired with an unused
  // entry, and a number given as a string, which comes back as a real number.
  const std::vector<Record> cs = cands({{{"text", "Port is now 9090"}, {"salience", 0.95}},
                                        {{"text", "Port moved to 9091"}},
                                        {{"text", "Cache is now memcached"}, {"salience", 0.3}},
                                        {{"text", "Queue is now kafka"}, {"salience", "0.2"}}});
  answer(R"([{"i": 0, "op": "update"}, {"i": 1, "op": "UPDATE"}, {"i": 2, "op": "update"}, {"i": 3, "op": "update"}])");
  ReconcileResult r = reconcile(cs);
  EXPECT_EQ(r.confirmed, 0);
  EXPECT_EQ(r.kept, cs);
  EXPECT_EQ((*cs[0])["supersedes"], used["id"]);
  EXPECT_EQ((*cs[0])["salience"], 1.0);  // 0.95 + 0.1, capped
  EXPECT_EQ((*cs[1])["salience"], 0.7);  // the default 0.6 + 0.1
  EXPECT_EQ((*cs[2])["supersedes"], idle["id"]);
  EXPECT_EQ((*cs[2])["salience"], 0.3);  // never used: no raise
  EXPECT_EQ((*cs[3])["supersedes"], odd["id"]);
  EXPECT_DOUBLE_EQ((*cs[3])["salience"].get<double>(), 0.30000000000000004);  // unreadable use time counts as now

  // Ingestion then retires the linked entries.
  Json stats = eng_->for_tests().ingest.ingest_candidates("ws1", root(), r.kept);
  // Four candidates carry a link, but two of them name the port entry, so three entries are
  // retired.
  EXPECT_EQ(stats["superseded"], 3);
}

TEST_F(ReconcileTest, WhatIsNeverShownToTheModelOrNeverChanged) {
  store("Tests run with pytest -q");
  // The date lies years back, so an episodic candidate counts as a new occurrence beside this
  // entry.
  store("Old episode", {{"type", "episodic"}, {"valid_from", "2020-01-01T00:00:00+00:00"}});
  use_table_embedder({
      {"Tests run with pytest -q", axis(0)},
      {"Old episode", axis(3)},
      {"Too far", at_sim(0.5)},
      {"tests run with PYTEST -q.", at_sim(0.95)},
      {"Already linked", at_sim(0.7)},
      {"Episode again", {0.0f, 0.0f, 0.0f, 0.7f, 0.71414286f, 0.0f}},
  });
  // In order: below the lower bound, a restatement left to ingestion, a candidate that already
  // replaces something, and a recurring episode. The third would be near enough at 0.7, so only
  // its link keeps it out.
  const std::vector<Record> cs = cands({{{"text", "Too far"}},
                                        {{"text", "tests run with PYTEST -q."}},
                                        {{"text", "Already linked"}, {"supersedes", "x"}},
                                        {{"text", "Episode again"}, {"type", "episodic"}}});
  // Pair 0 is the episode, the last candidate. A near match is shown without the recurrence test;
  // that test is applied to the verdict and turns the update into a separate.
  answer(R"([{"i": 0, "op": "update"}])");
  ReconcileResult r = reconcile(cs);
  EXPECT_EQ(Extractor::last_prompt(), std::string(llm_instructions::RECONCILE_PROMPT) +
                                          "\n\n0. NEW: Episode again\n   EXISTING: Old episode");
  // An update of a recurring episodic event is a new occurrence.
  EXPECT_FALSE(cs[3]->contains("supersedes"));
  EXPECT_EQ(r.kept, cs);
  EXPECT_EQ(r.confirmed, 0);

  // Unusable answers change nothing.
  for (const char* reply : {"[]", "no idea", R"([{"i": "0", "op": "confirm"}, {"i": 7, "op": "confirm"}, 3])"}) {
    // In the last reply the first number is a string and is not read, 7 names no pair, and 3 is
    // not an object. The candidates are still unlinked, so each round asks about the same pair
    // again.
    answer(reply);
    r = reconcile(cs);
    EXPECT_EQ(r.kept, cs) << reply;
    EXPECT_EQ(r.confirmed, 0) << reply;
  }
  EXPECT_TRUE(salience_records().empty());
}

// A candidate alike enough to an entry to be its duplicate that says
// something the entry does not resembles it, and is shown with it: the
// closest such entry, by vectors, or by words without them. One that
// restates any entry that alike is left to ingestion's duplicate test, and
// a fact stated outright (remember) pairs only resembling candidates.
TEST_F(ReconcileTest, ACandidateThatResemblesAnEntryIsShownWithIt) {
  // Both limit entries share most of their words with the first candidate, so the test also shows
  // that the closer one is chosen.
  const Json limit = store("The upload size limit is 10 MB");
  const Json other = store("The upload size limit of avatars is 1 MB");
  store("Tests run with pytest -q");
  const std::vector<Record> cs = cands({{{"text", "The upload size limit is now 25 MB"}},
                                        {{"text", "the upload size limit is 10 MB!"}},
                                        {{"text", "Run the tests with pytest"}}});
  auto pairs_shown = [&](ReconcileReach reach) {
    // Without this, a run that asks nothing would return the prompt of the run before it.
    Extractor::forget_last();
    const ReconcileResult r = eng_->for_tests().ingest.reconcile_into(mem_dir(), cs, reach);
    EXPECT_EQ(r.kept, cs);
    return Extractor::last_prompt();
  };
  // An empty verdict list leaves the candidates unlinked. An update here would set supersedes, and
  // the later runs would skip that candidate.
  answer("[]");
  const std::string head = std::string(llm_instructions::RECONCILE_PROMPT) + "\n\n";
  const std::string resembling = "0. NEW: The upload size limit is now 25 MB\n   EXISTING: The upload size limit is 10 MB";
  {
    SCOPED_TRACE("by words");
    // No vectors are set yet, so this block has to come before the table embedder. Compared by
    // words, the reach makes no difference, as it is consulted only for near matches by vector.
    EXPECT_EQ(pairs_shown(ReconcileReach::kNearAndResembling), head + resembling);
    EXPECT_EQ(pairs_shown(ReconcileReach::kResembling), head + resembling);
  }
  {
    SCOPED_TRACE("by vectors");
    use_table_embedder({
        {"The upload size limit is 10 MB", axis(0)},
        // Alike enough to the entry, not to the candidate.
        {"The upload size limit of avatars is 1 MB", {0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.43588989f}},
        {"Tests run with pytest -q", axis(2)},
        {"The upload size limit is now 25 MB", at_sim(0.95)},
        {"the upload size limit is 10 MB!", at_sim(0.99)},
        {"Run the tests with pytest", {0.0f, 0.0f, 0.7f, 0.71414286f, 0.0f, 0.0f}},
    });
    // The second candidate restates an entry and is skipped, so the third one becomes pair 1.
    EXPECT_EQ(pairs_shown(ReconcileReach::kNearAndResembling),
              head + resembling + "\n1. NEW: Run the tests with pytest\n   EXISTING: Tests run with pytest -q");
    // With the narrower reach a near match at 0.7 must also be alike in words, and the pytest
    // candidate is not.
    EXPECT_EQ(pairs_shown(ReconcileReach::kResembling), head + resembling);
  }
  // The verdicts given are reported; an update links the candidate.
  answer(R"([{"i": 0, "op": "update"}])");
  const ReconcileResult r = eng_->for_tests().ingest.reconcile_into(mem_dir(), cs, ReconcileReach::kResembling);
  // Only pairs the reply gave a verdict for are reported, each with the candidate's index and the
  // entry's id.
  ASSERT_EQ(r.judged.size(), 1u);
  EXPECT_EQ(r.judged[0].candidate, 0u);
  EXPECT_EQ(r.judged[0].id, limit["id"]);
  EXPECT_EQ(r.judged[0].verdict, "update");
  EXPECT_EQ((*cs[0])["supersedes"], limit["id"]);
  // Distinct ids make the check of the judged id meaningful: it could not pass with the avatar
  // entry.
  EXPECT_NE(limit["id"], other["id"]);
}

TEST_F(ReconcileTest, WithoutARunningExtractorNothingIsAsked) {
  store("Tests run with pytest -q");
  use_table_embedder({{"Tests run with pytest -q", axis(0)}, {"Run the tests with pytest", at_sim(0.7)}});
  // Taken away after the setup, so that only the extractor is missing. The similarity of 0.7 and
  // the scripted confirm would otherwise drop the candidate.
  env_.unset("TAMBERLOW_LLM_URL");
  answer(R"([{"i": 0, "op": "confirm"}])");
  const std::vector<Record> cs = cands({{{"text", "Run the tests with pytest"}}});
  ReconcileResult r = reconcile(cs);
  EXPECT_EQ(r.kept, cs);
  EXPECT_EQ(r.confirmed, 0);
  EXPECT_EQ(Extractor::last_prompt(), "");
  EXPECT_EQ(embedded_texts(), 0);  // the extractor is asked before anything is embedded
}

TEST(ReconcileVerdicts, ReadsIntegerPairNumbersAndNormalisedOps) {
  EXPECT_EQ(reconcile_verdicts(std::nullopt), (std::map<long long, std::string>{}));
  // Of the two verdicts for 0 the later stands. A missing op reads as empty and the number 3 as
  // text; neither is an update or a confirm, so such a candidate would be kept. The real number
  // 2.0 and the boolean are not integers, so their items are left out.
  EXPECT_EQ(reconcile_verdicts(R"([{"i": 0, "op": " Confirm "}, {"i": 1}, {"i": 2.0, "op": "update"},
                                   {"i": true, "op": "update"}, {"i": 0, "op": "UPDATE"}, {"i": 5, "op": 3}])"),
            (std::map<long long, std::string>{{0, "update"}, {1, ""}, {5, "3"}}));
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
