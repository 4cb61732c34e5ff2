// Follow-up queries, deep recall and iterative retrieval, with the stand-in
// model server over HTTP as the extractor (TAMBERLOW_LLM_URL) answering from
// a script each test writes, and the stand-in's hashed features bound as
// the embedder in process.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_llm_instructions/llm_instructions.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace mr = model_runtime;

class DeepContextTest : public StoreTest {
 protected:
  static void SetUpTestSuite() { server_ = new standin_models::ScriptedServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_FALSE(server_->url().empty()) << "the stand-in model server did not start";
    env_.set("TAMBERLOW_LLM_URL", server_->url());
    env_.unset("TAMBERLOW_EMBED_URL");
    env_.unset("TAMBERLOW_RERANK_URL");
    env_.unset("TAMBERLOW_EVENT_RECALL");
    answer(nullptr);
    forget_prompt();
  }

  // The extractor answers `reply` (null: no content) to every prompt.
  static void answer(const Json& reply) { server_->answer(reply); }
  // The latest prompt the extractor got; nullopt when none since the last
  // forget_prompt.
  static std::optional<std::string> last_prompt() { return server_->last_prompt(); }
  static void forget_prompt() { server_->forget_prompt(); }

  // Binds the hashing embedder behind `hook`, which sees every batch of
  // texts before it is embedded and may throw.
  void bind_embedder(std::function<void(const std::vector<std::string>&)> hook) {
    Embedder inner = standin_models::hashing_embedder();
    engine.for_tests().models._embedder.with([&](Embedder& slot) {
      slot = [inner, hook](const std::vector<std::string>& texts) {
        hook(texts);
        return inner(texts);
      };
    });
  }
  // Each entry its own source, so diversification keeps the ranked order.
  std::string add_own(const std::string& text) {
    return add(text, {{"provenance", {{"source", "src-" + std::to_string(++sources_)}}}});
  }
  std::size_t ring_lines() { return lines(engine.for_tests().corpus._injected_path(root())).size(); }
  void event(const Json& e) {
    ASSERT_TRUE(base::make_dirs(mem_dir()));
    ASSERT_TRUE(base::append_locked(mem_dir() + "/ledger.jsonl", base::dump_compact(e) + "\n"));
  }

  tamberlow::testing::EnvGuard env_;
  static standin_models::ScriptedServer* server_;

 private:
  int sources_ = 0;
};

standin_models::ScriptedServer* DeepContextTest::server_ = nullptr;

// Widening forced, with `max_hops` hops and the caller's `budget`.
RetrieveIterOptions forced(long long max_hops = 3, long long budget = entry_vault::DEFAULT_BUDGET) {
  RetrieveIterOptions o;
  o.max_hops = max_hops;
  o.budget = budget;
  o.force_deep = true;
  return o;
}

DeepRecallOptions budget(long long chars) {
  DeepRecallOptions o;
  o.budget = chars;
  return o;
}

// The ids of the memory lines of a block, in block order.
std::vector<std::string> marker_ids(const std::string& block) {
  static const base::Regex marker(R"(\[m:([0-9a-f]+)\])");
  std::vector<std::string> out;
  for (const base::Match& m : marker.find_all(block)) out.push_back(m.str(1));
  return out;
}

// --- Follow-up queries ------------------------------------------------------------

TEST_F(DeepContextTest, FollowUpLinesAreCleanedBoundedAndAtMostThree) {
  const std::string l120(120, 'q');
  struct Case {
    const char* name;
    Json reply;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"numbered, bulleted, NONE and short lines",
       "1. how was the cache invalidated?\n2) - who owns retry logic\nNONE\nok\n\u2022 deploy script location",
       {"how was the cache invalidated?", "who owns retry logic", "deploy script location"}},
      {"markers leave both ends", "check version 2.0", {"check version"}},
      {"a line that reads as NONE", "Nonexistent paths in the config?", {}},
      {"3 and 120 characters kept, 121 not", "abc\n" + l120 + "\n" + l120 + "q", {"abc", l120}},
      {"a fourth line is never read", "first one\nsecond one\nthird one\nfourth one", {"first one", "second one", "third one"}},
      {"CR LF, U+2028 and \\x1c break lines", "alpha query\r\nbravo query\u2028charlie\x1c", {"alpha query", "bravo query", "charlie"}},
      {"white space first, then markers", "  - * trimmed query ) \t", {"trimmed query"}},
      {"a tab inside the markers stops them", "- \t* tabbed query", {"* tabbed query"}},
      {"empty answer", "", {}},
      {"no content", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    EXPECT_EQ(engine.for_tests().retrieval._deep_followups("where?", {}), c.want);
  }
}

TEST_F(DeepContextTest, FollowUpPromptShowsTwelveMemoriesCutTo200Characters) {
  answer("NONE");
  EXPECT_TRUE(engine.for_tests().retrieval._deep_followups("which cache?", {}).empty());
  EXPECT_EQ(last_prompt(), std::string(llm_instructions::DEEP_RECALL_PROMPT) +
                               "\n\nQuestion: which cache?\n\nMemories found:\n(none)");

  std::vector<Json> entries;
  entries.push_back({{"text", std::string(150, 'a') + std::string(100, 'e')}});  // cut at 200
  entries.push_back({{"text", "\u00e9" + std::string(250, 'b')}});             // 200 code points, not bytes
  entries.push_back({{"id", "no-text"}});
  for (int i = 0; i < 11; ++i) entries.push_back({{"text", "memory " + std::to_string(i)}});
  std::vector<const Json*> top;
  for (const Json& e : entries) top.push_back(&e);
  engine.for_tests().retrieval._deep_followups("which cache?", top);
  std::string want = std::string(llm_instructions::DEEP_RECALL_PROMPT) +
                     "\n\nQuestion: which cache?\n\nMemories found:\n- " + std::string(150, 'a') +
                     std::string(50, 'e') + "\n- \u00e9" + std::string(199, 'b') + "\n- ";
  for (int i = 0; i < 9; ++i) want += "\n- memory " + std::to_string(i);  // the first 12 only
  EXPECT_EQ(last_prompt(), want);
}

// --- Deep recall ------------------------------------------------------------------------

TEST_F(DeepContextTest, DeepRecallOfAnEmptyStoreOrWithoutEmbedderAsksNoModel) {
  answer("some follow up");
  EXPECT_EQ(engine.for_tests().retrieval.deep_recall("w", root(), "anything"),
            Json({{"block", ""}, {"followups", Json::array()}, {"n", 0}}));
  add("a stored note about the cache");
  // Each refusal's hint says why: no embed model is set, or the question
  // is empty.
  const auto offline = [](const std::string& hint) {
    return Json{{"error", "models-offline"}, {"unavailable", true}, {"hint", hint}};
  };
  EXPECT_EQ(engine.for_tests().retrieval.deep_recall("w", root(), "cache"),
            offline(engine.for_tests().models.why_not_serving(ModelRole::kEmbed)));
  EXPECT_EQ(engine.for_tests().models.why_not_serving(ModelRole::kEmbed).rfind("the embed model cannot start: ", 0),
            0u);
  bind_hashing(engine);
  EXPECT_EQ(engine.for_tests().retrieval.deep_recall("w", root(), ""),
            offline("an empty question has nothing to rank \u2014 ask with words"));
  EXPECT_FALSE(last_prompt().has_value());
  EXPECT_FALSE(base::file_exists(engine.for_tests().corpus._injected_path(root())));
}

// The pool: the question's best TOPK pairs, then each follow-up's first 8
// hits that are new, at 0.9 of their score; a memory already in keeps its
// first score. Merged by score (stable), then reranked when the reranker
// scores every pair.
TEST_F(DeepContextTest, DeepRecallPoolsFollowUpHitsAtNinetyPercentAndReranks) {
  tamberlow::testing::FakeClock clock(1.75e9);
  for (int i = 0; i < 11; ++i) add_own("alpha bravo charlie fact " + std::to_string(i));
  const std::string both = add_own("zulu yankee xray zulu yankee xray zulu yankee alpha bravo charlie");
  std::vector<std::string> only;
  for (int i = 0; i < 10; ++i) only.push_back(add_own("zulu yankee xray detail " + std::to_string(i)));
  const std::string question = "alpha bravo charlie";
  const std::string follow = "zulu yankee xray";
  bind_hashing(engine);

  // What the searches rank, before any use is recorded.
  const QueryCandidates q =
      engine.for_tests().retrieval._candidates_for_query("w", root(), question, scoring::_now_dt());
  const QueryCandidates f = engine.for_tests().retrieval._candidates_for_query("w", root(), follow, scoring::_now_dt());
  ASSERT_TRUE(q.ranked && f.ranked);
  struct Pooled {
    std::string id;
    double score;
  };
  std::vector<Pooled> pool;
  auto pooled = [&](const std::string& id) {
    return std::any_of(pool.begin(), pool.end(), [&](const Pooled& p) { return p.id == id; });
  };
  for (std::size_t i = 0; i < 12; ++i) pool.push_back({base::get_str(*(*q.ranked)[i].entry, "id"), (*q.ranked)[i].score});
  ASSERT_TRUE(pooled(both)) << "the shared memory is one of the question's best";
  double both_first = 0, both_follow = 0;
  for (const Pooled& p : pool) both_first = p.id == both ? p.score : both_first;
  for (std::size_t i = 0; i < f.ranked->size(); ++i) {
    const std::string id = base::get_str(*(*f.ranked)[i].entry, "id");
    if (id == both) both_follow = (*f.ranked)[i].score;
    if (i < 8 && !pooled(id)) pool.push_back({id, 0.9 * (*f.ranked)[i].score});
  }
  ASSERT_GT(both_follow, both_first) << "the follow-up ranks the shared memory higher than the question does";
  ASSERT_GE(f.ranked->size(), 9u);
  const std::string ninth = base::get_str(*(*f.ranked)[8].entry, "id");
  ASSERT_FALSE(pooled(ninth)) << "the 9th follow-up hit is new";
  std::stable_sort(pool.begin(), pool.end(), [](const Pooled& a, const Pooled& b) { return a.score > b.score; });
  std::vector<std::string> by_pool;
  for (const Pooled& p : pool) by_pool.push_back(p.id);

  // A reranker that records its pairs and answers `scores_for(n)`.
  std::vector<std::vector<std::pair<std::string, std::string>>> reranks;
  std::function<std::vector<double>(std::size_t)> scores_for;
  engine.for_tests().models._reranker.with([&](Reranker& slot) {
    slot = [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
      reranks.push_back(pairs);
      return scores_for(pairs.size());
    };
  });
  std::map<std::string, std::string> text_of;
  for (const Entry& e : q.entries.entries) text_of[base::get_str(*e, "id")] = base::get_str(*e, "text");

  answer("1. " + follow + "\n");
  // A short answer does not fit: the pool order stands. (The candidate
  // searches ask the reranker too, and keep their order for the same
  // reason; deep recall's own call is the last.)
  scores_for = [](std::size_t n) { return std::vector<double>(n - 1, 1.0); };
  const Json reply = engine.for_tests().retrieval.deep_recall("w", root(), question, budget(100000));
  EXPECT_EQ(reply["followups"], Json::array({follow}));
  ASSERT_FALSE(reranks.empty());
  ASSERT_EQ(reranks.back().size(), by_pool.size());
  for (std::size_t i = 0; i < by_pool.size(); ++i) {
    EXPECT_EQ(reranks.back()[i], std::make_pair(question, text_of[by_pool[i]])) << i;
  }
  EXPECT_EQ(marker_ids(reply["block"].get<std::string>()), by_pool);
  EXPECT_EQ(reply["n"], static_cast<long long>(by_pool.size()));
  EXPECT_NE(last_prompt()->find("\n\nQuestion: " + question + "\n\nMemories found:\n- "), std::string::npos);

  // A reranker that prefers the pool's last memory by far puts it first
  // (the searches get no scores and keep their order).
  scores_for = [&](std::size_t n) {
    if (n != by_pool.size()) return std::vector<double>();
    std::vector<double> s(n, 0.0);
    s.back() = 1.0;
    return s;
  };
  const std::vector<std::string> ids =
      marker_ids(engine.for_tests().retrieval.deep_recall("w", root(), question, budget(100000))["block"]);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), by_pool.back());
  EXPECT_FALSE(base::file_exists(engine.for_tests().corpus._injected_path(root())))
      << "deep recall writes no ring line";
}

TEST_F(DeepContextTest, DeepRecallOfOnePairDoesNotRerank) {
  const std::string id = add_own("the only memory about the deploy script");
  auto calls = bind_hashing(engine, /*rerank=*/true);
  answer("NONE");
  // The candidate search reranks on its own; deep recall adds no call.
  engine.for_tests().retrieval._candidates_for_query("w", root(), "deploy script");
  const std::size_t by_search = calls->rerank_count();
  const Json reply = engine.for_tests().retrieval.deep_recall("w", root(), "deploy script");
  EXPECT_EQ(reply["followups"], Json::array());
  EXPECT_EQ(reply["n"], 1);
  EXPECT_EQ(marker_ids(reply["block"].get<std::string>()), std::vector<std::string>{id});
  EXPECT_EQ(calls->rerank_count(), 2 * by_search);
}

// --- Missing identifiers ----------------------------------------------------------

TEST(MissingQueryIds, IdentifiersAreCoveredInsideLongerWordsAndCaseIgnored) {
  struct Case {
    const char* query;
    const char* ctx;
    std::set<std::string> missing;
  };
  const Case cases[] = {
      {"which step changed the file", "", {}},  // stop words only
      {"fix auth", "the Authentication module", {}},
      {"Where is CONFIG_PATH set in src/app.py?", "config_path lives in SRC/APP.PY", {}},
      {"Where is CONFIG_PATH set in src/app.py?", "config_path lives elsewhere", {"src/app.py"}},
      {"zeta_mod alpha.py beta_fn gamma/x delta9 end.", "", {"alpha.py", "beta_fn", "delta9", "end.", "gamma/x", "zeta_mod"}},
      {"\u00c9COLE cache", "l'\u00e9cole du cache", {}},  // the context is lower-cased in full Unicode
      {"KELVIN", "\u212aelvin", {}},                     // U+212A lower-cases to k
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Retrieval::_missing_query_ids(c.query, c.ctx), c.missing) << c.query << " | " << c.ctx;
  }
}

// --- Iterative retrieval ------------------------------------------------------------

TEST_F(DeepContextTest, WithNothingMissingOneRetrievalAndNoModel) {
  for (int i = 0; i < 5; ++i) add_own("the deploy script changed in release " + std::to_string(i));
  bind_hashing(engine);
  answer("more about deploys");
  const std::string q = "which step changed the file";
  const std::string ctx = engine.retrieve_iter("w", root(), q);
  EXPECT_FALSE(ctx.empty());
  EXPECT_EQ(ring_lines(), 1u);
  EXPECT_FALSE(last_prompt().has_value());
  // Covered identifiers: the same.
  engine.retrieve_iter("w", root(), "deploy release");
  EXPECT_EQ(ring_lines(), 2u);
  EXPECT_FALSE(last_prompt().has_value());
}

TEST_F(DeepContextTest, ForcedWithNothingMissingAndNoLedgerIsTheDeepRetrievalAlone) {
  for (int i = 0; i < 30; ++i) add_own("the deploy script changed in release " + std::to_string(i));
  bind_hashing(engine);
  answer("more about deploys");
  const std::string ctx = engine.retrieve_iter("w", root(), "deploy release", forced(3, 200));
  // The caller's 200 characters hold two lines; the deep retrieval's 3000
  // hold the context level's twelve and six lexical hits.
  EXPECT_EQ(marker_ids(ctx).size(), 18u) << ctx;
  EXPECT_EQ(ctx.find("## Follow-up evidence"), std::string::npos);
  EXPECT_FALSE(last_prompt().has_value()) << "the hop stops at its identifier test";
}

TEST_F(DeepContextTest, NoFollowUpsSearchTheFirstFourMissingIdentifiers) {
  for (int i = 0; i < 6; ++i) add_own("unrelated note number " + std::to_string(i) + " on the build");
  std::vector<std::string> queries;
  bind_embedder([&](const std::vector<std::string>& texts) {
    if (texts.size() == 1 && base::starts_with(texts[0], mr::kEmbedInstruct)) queries.push_back(texts[0]);
  });
  answer("NONE");
  const std::string ctx =
      engine.retrieve_iter("w", root(), "zeta_mod alpha.py beta_fn gamma/x delta9", forced());
  EXPECT_NE(std::find(queries.begin(), queries.end(), mr::_e5_query("alpha.py beta_fn delta9 gamma/x")), queries.end());
  // The fallback found four memories, each shown once; the second hop found
  // nothing new and ended the loop.
  const std::size_t ev = ctx.find("\n\n## Follow-up evidence:\n\u2022 ");
  ASSERT_NE(ev, std::string::npos) << ctx;
  EXPECT_EQ(ctx.find("## Follow-up evidence", ev + 5), std::string::npos);
  EXPECT_EQ(base::split_lines(ctx.substr(ev + 2)).size(), 5u);
}

TEST_F(DeepContextTest, AMemoryFoundTwiceIsShownOnce) {
  std::string prefix = "deploy script location and owner, as ops wrote it";
  prefix.resize(50, '.');
  add_own("deploy script location is tools/deploy.sh");
  add_own(prefix + " deploy one");   // the same first 50 characters
  add_own(prefix + " deploy two");
  add_own("  deploy script owner is the infra team  ");
  for (int i = 0; i < 4; ++i) add_own("unrelated note " + std::to_string(i));
  bind_hashing(engine);
  answer("deploy script location\ndeploy script owner\n");
  const std::string ctx = engine.retrieve_iter("w", root(), "where is quux_deploy?", forced(1));
  const std::size_t ev = ctx.find("## Follow-up evidence:\n");
  ASSERT_NE(ev, std::string::npos) << ctx;
  const std::vector<std::string> shown = base::split_lines(ctx.substr(ev));
  std::set<std::string> unique(shown.begin() + 1, shown.end());
  EXPECT_EQ(unique.size(), shown.size() - 1) << ctx;
  int with_prefix = 0;
  for (const std::string& l : shown) with_prefix += base::starts_with(l, "\u2022 " + prefix) ? 1 : 0;
  EXPECT_EQ(with_prefix, 1);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "\u2022 deploy script owner is the infra team"), shown.end()) << ctx;
}

TEST_F(DeepContextTest, AnEventfulLedgerTellsTheStoryInsteadOfHopping) {
  for (int i = 0; i < 5; ++i) add_own("the api tests note " + std::to_string(i));
  bind_hashing(engine);
  answer("more api tests");
  auto ev = [&](int step, Json e) {
    e["tid"] = "t" + std::to_string(step);
    e["at"] = "2025-03-01T14:" + std::string(step < 10 ? "0" : "") + std::to_string(step) + ":00";
    e["tool"] = "Bash";
    event(e);
  };
  for (int i = 0; i < 4; ++i) ev(i, {{"ev", "test_run"}, {"cmd", "pytest -q"}, {"ok", false}});
  ev(4, {{"ev", "file_edit"}, {"path", "src/api.py"}, {"old", ""}, {"new", "return compute()"}, {"ok", true}});
  for (int i = 5; i < 9; ++i) ev(i, {{"ev", "test_run"}, {"cmd", "pytest -q"}, {"ok", true}});

  const std::string counting = engine.retrieve_iter("w", root(), "how many times did the tests fail?", forced());
  EXPECT_TRUE(base::starts_with(counting, "## THE STORY (problem -> causal chain -> net result -> verification):\n"))
      << counting;
  // The story, the resonance profile of the whole record, the compact
  // retrieval, the tallies.
  const std::size_t wave = counting.find("\n\n## Resonance profile of the record");
  const std::size_t tallies = counting.find("\n\n## Record aggregates");
  ASSERT_NE(wave, std::string::npos) << counting;
  EXPECT_LT(wave, counting.find("[m:")) << counting;
  EXPECT_LT(counting.find("[m:"), tallies) << counting;
  EXPECT_EQ(counting.find("## Follow-up evidence"), std::string::npos);
  EXPECT_NE(counting.find("\n\n## Record aggregates"), std::string::npos) << counting;
  EXPECT_FALSE(last_prompt().has_value()) << "no hop over an eventful ledger";

  const std::string plain = engine.retrieve_iter("w", root(), "what fixed quux_api?", forced());
  EXPECT_TRUE(base::starts_with(plain, "## THE STORY")) << plain;
  EXPECT_EQ(plain.find("## Record aggregates"), std::string::npos);
  EXPECT_FALSE(last_prompt().has_value());

  // A record with no story still has its resonance profile.
  std::filesystem::remove(mem_dir() + "/ledger.jsonl");
  ev(0, {{"ev", "file_view"}, {"path", "src/api.py"}, {"ok", true}});
  const std::string profile = engine.retrieve_iter("w", root(), "what is in quux_api?", forced());
  EXPECT_TRUE(base::starts_with(profile, "## Resonance profile of the record")) << profile;
}

TEST(WaveChars, EighteenPerBudgetCharacterAtLeast20000WithoutWrapping) {
  const std::pair<long long, long long> cases[] = {
      {2500, 45000}, {1000, 20000}, {0, 20000}, {-7, 20000}, {LLONG_MIN, 20000},
      {LLONG_MAX / 18, LLONG_MAX / 18 * 18}, {LLONG_MAX / 18 + 1, LLONG_MAX}, {LLONG_MAX, LLONG_MAX}};
  for (const auto& [budget, chars] : cases) EXPECT_EQ(wave_chars(budget), chars) << budget;
}

// Failures: inside the widening a plain retrieval is made afresh; inside the
// ledger digest the widened context stands.
TEST_F(DeepContextTest, FailuresFallBackToARetrievalOrTheWidenedContext) {
  for (int i = 0; i < 30; ++i) add_own("the deploy script changed in release " + std::to_string(i));
  int query_embeds = 0;
  int fail_at = 0;
  bind_embedder([&](const std::vector<std::string>& texts) {
    if (texts.size() != 1 || !base::starts_with(texts[0], mr::kEmbedInstruct)) return;
    if (++query_embeds == fail_at) throw std::runtime_error("embedder down");
  });
  answer("deploy script");
  const RetrieveIterOptions o = forced(3, 200);

  // The third retrieval (compact, in the ledger digest) fails: the deep
  // retrieval of step 3 stands.
  fail_at = 3;
  const std::string deep = engine.retrieve_iter("w", root(), "deploy release", o);
  EXPECT_EQ(marker_ids(deep).size(), 18u) << deep;

  // The deep retrieval fails: a fresh retrieval with the caller's budget.
  query_embeds = 0;
  fail_at = 2;
  const std::string plain = engine.retrieve_iter("w", root(), "deploy release", o);
  EXPECT_GT(marker_ids(plain).size(), 0u) << plain;
  EXPECT_LT(marker_ids(plain).size(), 4u) << plain;

  // And when that fails too, the caller hears of it.
  query_embeds = 0;
  fail_at = 1;
  bind_embedder([&](const std::vector<std::string>&) { throw std::runtime_error("embedder down"); });
  EXPECT_THROW(engine.retrieve_iter("w", root(), "deploy release", o), std::runtime_error);
}

// Event recall runs in the hops only when the switch is exactly "1". The
// ledger is written while the call runs (after its eventful test), as a
// capture on another thread would: when the first follow-up is searched,
// so the second one recalls the event.
TEST_F(DeepContextTest, HopsRecallEventsOnlyWhenTheSwitchIsOne) {
  for (int i = 0; i < 4; ++i) add_own("unrelated note " + std::to_string(i));
  answer("widget_loader\nwidget_loader source file");
  for (const char* value : {"true", "1"}) {
    SCOPED_TRACE(std::string("TAMBERLOW_EVENT_RECALL=") + value);
    env_.set("TAMBERLOW_EVENT_RECALL", value);
    std::filesystem::remove(mem_dir() + "/ledger.jsonl");
    bind_embedder([&](const std::vector<std::string>& texts) {
      if (texts.size() != 1) return;
      if (texts[0] == mr::_e5_query("widget_loader")) {
        event({{"ev", "command"}, {"at", "2025-03-01T14:00:00"}, {"tool", "Bash"}, {"ok", true}, {"tid", "t1"},
               {"cmd", "python -m widget_loader --check"}});
      } else if (texts[0] == mr::_e5_query("widget_loader source file")) {
        // Gone again before the ledger digest looks, which would otherwise
        // tell the record instead.
        std::filesystem::remove(mem_dir() + "/ledger.jsonl");
      }
    });
    const std::string ctx = engine.retrieve_iter("w", root(), "where is widget_loader?", forced(1));
    // The hop's own parts: the recalled events, then the memories.
    const std::size_t events = ctx.find("\n\n## Relevant recorded activity");
    const std::size_t memories = ctx.find("\n\n## Follow-up evidence:\n");
    ASSERT_NE(memories, std::string::npos) << ctx;
    if (std::string(value) == "1") {
      EXPECT_LT(events, memories) << ctx;
      EXPECT_NE(ctx.find("python -m widget_loader --check"), std::string::npos) << ctx;
    } else {
      EXPECT_EQ(events, std::string::npos) << ctx;
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
