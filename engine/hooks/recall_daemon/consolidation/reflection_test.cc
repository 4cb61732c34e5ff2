// Core reflection, insight synthesis and the warm reflection flush, with
// the stand-in model server over HTTP as the extractor (TAMBERLOW_LLM_URL)
// answering from a script this test rewrites.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace store = entry_vault;

// Checks what reflection writes to disk and what it asks the model. The tests share one scripted
// server: a test fills the store with add(), sets the reply with answer(), calls a consolidation
// method directly, then reads back the core file, the marker, the relation graph or the last
// prompt. An empty last prompt is the proof that no model call was made, so forget_prompt() has to
// come before a call that should stay silent. SetUp clears the prompt but not the reply, so a test
// that needs an answer sets its own. The last test uses a server of its own and reads the prompts
// from that server's files.
class ReflectionTest : public StoreTest {
 protected:
  static void SetUpTestSuite() { server_ = new standin_models::ScriptedServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_FALSE(server_->url().empty()) << "the stand-in model server did not start";
    env_.set("TAMBERLOW_LLM_URL", server_->url());
    env_.unset("TAMBERLOW_EMBED_URL");
    server_->forget_prompt();
  }

  // The extractor answers `reply` (null: no content) to every prompt.
  static void answer(const Json& reply) { server_->answer(reply); }
  // The latest prompt the extractor got; "" when none.
  static std::string last_prompt() { return server_->last_prompt().value_or(""); }
  static void forget_prompt() { server_->forget_prompt(); }

  // Reloads the log on each call, so the result includes insights stored by an earlier
  // consolidation call. An empty `dir` means mem_dir().
  store::Records cur(const std::string& dir = "") const {
    return store::current_entries(store::load_entries(jp(dir.empty() ? mem_dir() : dir)));
  }
  std::string core(const std::string& dir = "") const {
    return base::read_file(store::core_path(dir.empty() ? mem_dir() : dir)).value_or("<none>");
  }
  std::string marker() const { return base::read_file(mem_dir() + "/.reflected").value_or("<none>"); }
  void add_n(int n, const std::string& stem) {
    for (int i = 0; i < n; ++i) add(stem + " fact number " + std::to_string(i) + " about topic " + std::to_string(i * 7));
  }

  tamberlow::testing::EnvGuard env_;
  static standin_models::ScriptedServer* server_;
};

standin_models::ScriptedServer* ReflectionTest::server_ = nullptr;

TEST_F(ReflectionTest, CoreBlockFromTheTwentyFourBestRankedFacts) {
  // Days run from 10 to 19 and the loop ends at 28, so only facts 9 and 19 carry the latest date,
  // 2025-01-19. With the pinned entry there are 30 candidates for 24 places.
  for (int i = 0; i < 29; ++i) {
    add("plain fact " + std::to_string(i), {{"salience", i == 3 ? 0.9 : 0.5}, {"valid_from", "2025-01-" + std::to_string(10 + i % 10)}});
  }
  // Its salience is the lowest of all, so coming first in the prompt shows that pinning outranks
  // salience.
  add("pinned but unimportant", {{"pinned", true}, {"salience", 0.1}});

  answer("\n\n   Build with make; test with make check.  \n");  // 40 characters once trimmed
  engine.for_tests().consolidation._reflect_core(mem_dir(), cur());
  EXPECT_EQ(core(), "Build with make; test with make check.\n");
  const std::string prompt = last_prompt();
  const std::size_t facts = prompt.find("\n\nFACTS:\n");
  ASSERT_NE(facts, std::string::npos) << prompt;
  // The heading is 9 characters long. The facts must close the prompt, since anything after them
  // would change the line count.
  const std::vector<std::string> lines = base::split_lf(prompt.substr(facts + 9));
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "- pinned but unimportant");
  EXPECT_EQ(lines[1], "- plain fact 3");
  EXPECT_EQ(lines[2], "- plain fact 9");   // salience ties: the latest valid_from first,
  EXPECT_EQ(lines[3], "- plain fact 19");  // then log order

  // 19 code points once trimmed leave the block; 20 replace it.
  answer("  Ünïcödé 19 chars ok  ");
  // Length goes by code points: four letters here take two bytes each, so this reply is 23 bytes
  // long and a byte count would let it replace the block.
  engine.for_tests().consolidation._reflect_core(mem_dir(), cur());
  EXPECT_EQ(core(), "Build with make; test with make check.\n");
  answer("Ünïcödé 20 chars, ok");
  engine.for_tests().consolidation._reflect_core(mem_dir(), cur());
  EXPECT_EQ(core(), "Ünïcödé 20 chars, ok\n");

  // A cold extractor or nothing to reflect on: no model call at all.
  forget_prompt();
  // First no entries with the extractor configured, then entries with no extractor. The prompt
  // isn't cleared in between, so the one check below covers both calls.
  engine.for_tests().consolidation._reflect_core(mem_dir(), {});
  env_.unset("TAMBERLOW_LLM_URL");
  engine.for_tests().consolidation._reflect_core(mem_dir(), cur());
  EXPECT_EQ(last_prompt(), "");
}

TEST_F(ReflectionTest, InsightsComeEverySixNewEntriesAtMostTwoAndLinked) {
  bind_hashing(engine);
  add_n(5, "billing");
  // The first candidate brings its own type and salience and the second a forged provenance. The
  // checks below expect fixed values in their place.
  answer(R"([{"text": "billing fact number about topic in general", "type": "episodic", "salience": 0.1},
             {"text": "Every billing topic number is a multiple of seven", "provenance": {"source": "forged"}},
             {"text": "A third insight is dropped"}])");
  EXPECT_EQ(engine.for_tests().consolidation._synthesize_insights(mem_dir(), cur()), 0);  // 5 - 0 < 6
  EXPECT_EQ(last_prompt(), "");
  EXPECT_EQ(marker(), "<none>");

  // The sixth entry reaches the threshold: 6 - 0 = 6. The far-future date makes it the newest
  // whatever the clock says.
  add("the newest billing entry", {{"type", "procedural"}, {"created_at", "2999-01-01T00:00:00+00:00"}});
  EXPECT_EQ(engine.for_tests().consolidation._synthesize_insights(mem_dir(), cur()), 2);
  // The marker is the number of entries passed in, not the 8 present once the two insights are
  // stored.
  EXPECT_EQ(marker(), "6");
  const std::string prompt = last_prompt();
  EXPECT_NE(prompt.find("\n\nRECENT MEMORIES:\n- the newest billing entry\n- billing fact number"), std::string::npos);
  const std::size_t existing = prompt.find("\n\nEXISTING FACTS:\n");
  ASSERT_NE(existing, std::string::npos);
  // The search starts at the second heading because the same text rightly appears earlier, under
  // RECENT MEMORIES.
  EXPECT_EQ(prompt.find("the newest billing entry", existing), std::string::npos) << "procedural, not a standing fact";

  std::vector<std::string> insight_ids;
  for (const store::Record& e : cur()) {
    if (base::get_str((*e)["provenance"], "source") != "reflection") continue;
    insight_ids.push_back((*e)["id"]);
    EXPECT_EQ((*e)["type"], "semantic");
    EXPECT_DOUBLE_EQ((*e)["salience"].get<double>(), 0.65);
    EXPECT_EQ((*e)["provenance"], (Json{{"source", "reflection"}}));
  }
  EXPECT_EQ(insight_ids.size(), 2u);
  const std::vector<Json> edges = relation_web::load_graph(relation_web::graph_path(mem_dir()));
  std::size_t summarizes = 0;
  for (const Json& e : edges) {
    if (e["rel"] != "summarizes") continue;
    ++summarizes;
    // A "summarizes" edge starts at the insight, and its fact_id repeats that id.
    EXPECT_NE(std::find(insight_ids.begin(), insight_ids.end(), e["src"]), insight_ids.end());
    EXPECT_EQ(e["fact_id"], e["src"]);
  }
  EXPECT_GT(summarizes, 0u);

  // The insights count towards the next threshold: 8 now, 8 - 6 < 6.
  forget_prompt();
  EXPECT_EQ(engine.for_tests().consolidation._synthesize_insights(mem_dir(), cur()), 0);
  EXPECT_EQ(last_prompt(), "");
}

TEST_F(ReflectionTest, InsightAttemptsThatStoreLittleOrNothingStillMoveTheMarker) {
  add_n(6, "deploy");
  struct Case {
    const char* name;
    Json reply;
    const char* marker_before;  // written before the call; null: none
    bool asks;
    long long added;
  };
  const std::string dup = base::get_str(*cur()[0], "text");
  // The cases share one store and run in order. The first three add nothing, so each case starts
  // with 6 entries. With the marker at 12, 6 - 12 is below 6 and nothing is asked; if the blanks
  // made it read as 0, 6 - 0 would trigger a call.
  const std::vector<Case> cases = {
      {"no answer", nullptr, nullptr, true, 0},
      {"unreadable answer", "no idea", "abc", true, 0},  // letters read as 0
      {"a marker of 12 between blanks", "[]", " 12 \n", false, 0},
      {"a duplicate and a new one", Json::array({{{"text", dup}}, {{"text", "Deploys go out on Tuesdays only"}}}).dump(),
       nullptr, true, 1},
  };
  bind_hashing(engine);
  for (const Case& c : cases) {
    // A marker of 6 left by the case before would give 6 - 6 = 0 and suppress the call.
    std::filesystem::remove(mem_dir() + "/.reflected");
    if (c.marker_before != nullptr) {
      ASSERT_TRUE(base::atomic_write(mem_dir() + "/.reflected", c.marker_before));
    }
    forget_prompt();
    answer(c.reply);
    // Taken before the call, because the marker must match this count even when the call stores an
    // insight.
    const store::Records entries = cur();
    EXPECT_EQ(engine.for_tests().consolidation._synthesize_insights(mem_dir(), entries), c.added) << c.name;
    EXPECT_EQ(last_prompt().empty(), !c.asks) << c.name;
    if (c.asks) {
      EXPECT_EQ(marker(), std::to_string(entries.size())) << c.name;
    }
  }
  // A candidate dropped as a duplicate: the other is stored unlinked.
  EXPECT_FALSE(base::file_exists(relation_web::graph_path(mem_dir())));

  // Without an embedder an insight is stored and nothing is linked.
  engine.for_tests().models._embedder.with([](Embedder& e) { e = nullptr; });
  // The store now holds 7 entries and the marker says 6. Six more make 13, and 13 - 6 = 7 is
  // enough for a call.
  add_n(6, "release");
  answer(R"([{"text": "Releases are tagged from the main branch"}])");
  EXPECT_EQ(engine.for_tests().consolidation._synthesize_insights(mem_dir(), cur()), 1);
  EXPECT_FALSE(base::file_exists(relation_web::graph_path(mem_dir())));
}

TEST_F(ReflectionTest, TheFlushReflectsEveryMarkedDirectoryAndDropsAFailingOne) {
  tamberlow::testing::TempDir other;
  const std::string third = other.path() + "/mem";
  const std::string broken = other.path() + "/broken";
  ASSERT_TRUE(base::make_dirs(jp(broken)));  // the entries log is a folder: reading it fails
  for (const std::string& d : {mem_dir(), user_dir(), third}) add("the build uses cmake presets", {}, d);
  // Assignment makes the set exactly these four. It is ordered by path, so `broken` comes before
  // `third`.
  engine.for_tests().state._dirty_dirs.with([&](std::set<std::string>& s) {
    s = {mem_dir(), user_dir(), third, broken};
  });
  answer("Configure with cmake --preset dev first.");

  engine.for_tests().consolidation._flush_warm_reflection();
  for (const std::string& d : {mem_dir(), user_dir(), third}) EXPECT_EQ(core(d), "Configure with cmake --preset dev first.\n") << d;
  // The failing directory is gone from the set too, so its mark doesn't survive the flush.
  EXPECT_TRUE(engine.for_tests().state._dirty_dirs.snapshot().empty());
}

// Reflections over memories far longer than a small extractor's context:
// the core reflection's 24 facts and the insight synthesis's 35 memories
// each reach it within its context, every memory's beginning in the prompt
// and a short one whole, and both are answered.
TEST_F(ReflectionTest, ReflectionsOverLongMemoriesFitASmallExtractor) {
  tamberlow::testing::TempDir dir;
  // The insight prompt also contains "FACTS:", as part of "EXISTING FACTS:", so the rule for it is
  // listed first.
  const Json script = Json::array(
      {{{"match", "RECENT MEMORIES:"}, {"reply", R"([{"text": "Every worker retries through Ship.java"}])"}},
       {{"match", "FACTS:"}, {"reply", "Workers retry shipping; the mailer runs on mx-1."}}});
  const std::string url = standin_models::server_with(
      dir,
      {{"STANDIN_SCRIPT", dir.write("script.json", script.dump())},
       {"STANDIN_REQUEST_LOG", dir.file("requests.jsonl")},
       {"STANDIN_LAST_REQUEST_FILE", dir.file("last.json")}},
      {"-c", "3072"});
  ASSERT_FALSE(url.empty());
  // Replaces the suite's server for this test, so answer() and last_prompt() play no part here.
  env_.set("TAMBERLOW_LLM_URL", url);
  const std::string short_note = "note 0: the mailer runs on host mx-1";
  std::vector<std::string> texts{short_note};
  // High salience earns this note a place among the 24 core facts, and the late date one among the
  // recent memories, so both prompts must show it whole.
  add(short_note, {{"salience", 0.9}, {"created_at", "2999-01-01T00:00:00+00:00"}});
  for (int i = 1; i < 40; ++i) {
    std::string text = "note " + std::to_string(i) + ":";
    // Each text reaches at least 1500 characters. Twenty-three of them uncut would be over 34,000
    // characters, so the prompt can fit only if they are shortened.
    for (int j = 0; text.size() < 1500; ++j) {
      text += " 2026-12-16T10:22:" + std::to_string(10 + j) + " ERROR [worker-" + std::to_string(i) + "] retry 0x" +
              std::to_string(4096 + j * i) + " at Ship.java:" + std::to_string(40 + j) + ";";
    }
    texts.push_back(text);
    add(text, {{"created_at", "2026-01-" + std::to_string(10 + i % 20) + "T00:00:00+00:00"}});
  }
  // The memory lines of a prompt: each the beginning of a stored text, the
  // short one whole.
  auto memory_lines = [&](const std::string& prompt) {
    std::size_t n = 0;
    bool short_whole = false;
    for (const std::string& line : base::split_lines(prompt)) {
      if (!line.starts_with("- note ")) continue;
      ++n;
      const std::string kept = line.substr(2);
      short_whole = short_whole || kept == short_note;
      // A memory may be cut at the end, but an added ellipsis or any reworded text fails here.
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(kept); }))
          << kept;
    }
    EXPECT_TRUE(short_whole) << prompt;
    return n;
  };
  auto chat_requests = [&] {
    int served = 0;
    for (const Json& l : tamberlow::testing::read_json_lines(dir.file("requests.jsonl"))) {
      if (l["path"] != "/v1/chat/completions") continue;
      // Entries without a "refused" field read as "". A prompt turned away for its size fails the
      // test even if a shorter retry succeeds.
      EXPECT_NE(l.value("refused", ""), "size") << l.dump();
      ++served;
    }
    return served;
  };
  auto prompt = [&] {
    const Json body = base::parse_json(base::read_file(dir.file("last.json")).value_or("{}")).value_or(Json());
    return body["messages"].back()["content"].get<std::string>();
  };

  engine.for_tests().consolidation._reflect_core(mem_dir(), cur());
  EXPECT_EQ(core(), "Workers retry shipping; the mailer runs on mx-1.\n");
  EXPECT_EQ(memory_lines(prompt()), 24u);
  // Exactly one request: the prompt fitted at the first try. The log keeps growing, so the later
  // count of 2 means one more.
  EXPECT_EQ(chat_requests(), 1);

  EXPECT_EQ(engine.for_tests().consolidation._synthesize_insights(mem_dir(), cur()), 1);
  const std::string insight = prompt();
  // Counts "- note " lines over the whole prompt, including those under EXISTING FACTS.
  EXPECT_EQ(memory_lines(insight), 35u);
  EXPECT_NE(insight.find("\n\nEXISTING FACTS:\n- note"), std::string::npos);
  EXPECT_EQ(chat_requests(), 2);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
