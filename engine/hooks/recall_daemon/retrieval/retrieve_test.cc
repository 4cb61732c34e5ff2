#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/shown_block.h"
#include "engine/hooks/recall_daemon/block_traces.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ec = embedding_cache;

class RetrieveTest : public StoreTest {
 protected:
  // The tests read the ring and the use counts as soon as this returns. That works only while the
  // default options have the traces written before the block is handed back, not after the reply.
  std::string retrieve(const std::string& query, const RetrieveOptions& opts = {}) {
    return engine.retrieve("ws1", root(), query, opts);
  }
  static RetrieveOptions opts(long long budget, Json context = nullptr) {
    RetrieveOptions o;
    o.budget = budget;
    o.context = std::move(context);
    return o;
  }
  std::string ring() const { return engine.for_tests().corpus._injected_path(root()); }
  std::string uses() const { return entry_vault::uses_path(jp(mem_dir())); }
  // The ids in a block's markers, in order.
  static std::vector<std::string> marked_ids(const std::string& block) {
    // Group 1 is the id alone: "[m:1a2b]" gives "1a2b". Order and repeats are kept, so callers can
    // check the rank and notice an entry shown twice.
    static const base::Regex marker(R"(\[m:([0-9a-f]+)\])");
    std::vector<std::string> out;
    for (const base::Match& m : marker.find_all(block)) out.push_back(m.str(1));
    return out;
  }
};

TEST_F(RetrieveTest, EmptyStoreGivesNothingAndWritesNothing) {
  // Bound although nothing should reach it: the empty call list below then shows that the query
  // was not embedded, and not merely that there was no model to ask.
  auto calls = bind_standin(engine);
  EXPECT_EQ(retrieve("what is the build command"), "");
  EXPECT_FALSE(base::file_exists(ring()));
  EXPECT_TRUE(calls->embed_sizes().empty());
}

TEST_F(RetrieveTest, EmptyQueryOrNoEmbedderGivesTheStoresOwnSelectionAndWritesNothing) {
  for (int i = 0; i < 5; ++i) add("fact " + std::to_string(i), {{"salience", 0.1 * i}});
  // Its salience of 0.0 is no higher than that of any fact (0.0 to 0.4), so a place in front comes
  // from the boost for the file that the query names.
  const std::string boosted = add("parser notes", {{"files", {"src/parse.py"}}, {"salience", 0.0}});
  ASSERT_TRUE(base::atomic_write(entry_vault::core_path(mem_dir()), "core block"));
  LoadedEntries loaded = engine.for_tests().corpus._load_all(root(), "project");
  std::vector<entry_vault::Record> records;
  // Copies, because the loaded entries are const and shared with the engine, while the selection
  // takes records it could change.
  for (const Entry& e : loaded.entries) records.push_back(std::make_shared<Json>(*e));

  // No embedder: the file-boosted entry still leads the store's selection.
  EXPECT_EQ(retrieve("look at parse.py", opts(60)),
            entry_vault::select_for_injection(records, "core block", 60, {boosted}));
  // From here on a model is there, so the empty query alone must lead to the unranked branch. That
  // branch returns before any trace is recorded, hence no ring and no use log.
  auto calls = bind_standin(engine);
  EXPECT_EQ(retrieve(""), entry_vault::select_for_injection(records, "core block"));
  EXPECT_TRUE(calls->embed_sizes().empty());
  EXPECT_FALSE(base::file_exists(ring()));
  EXPECT_FALSE(base::file_exists(uses()));
}

TEST_F(RetrieveTest, EntriesAreEmbeddedOnceInChunksThenOnlyTheQuery) {
  for (int i = 0; i < 300; ++i) add("note " + std::to_string(i) + " about the release checklist");
  auto calls = bind_standin(engine);
  const std::string query = "what is on the release checklist";
  std::string block = retrieve(query);
  // The query goes first and alone, then the 300 entries in batches of at most 128: 128 + 128 +
  // 44.
  EXPECT_EQ(calls->embed_sizes(), (std::vector<std::size_t>{1, 128, 128, 44}));
  EXPECT_EQ(calls->embeds[0][0], model_runtime::_e5_query(query));
  EXPECT_TRUE(calls->embeds[0][0].starts_with("Instruct: Retrieve memory relevant to the request\nQuery: "));
  EXPECT_EQ(calls->embeds[1][0].rfind("note ", 0), 0u);  // passages go in plain
  ASSERT_EQ(calls->rerank_count(), 1u);
  EXPECT_EQ(calls->reranks[0][0].first, query);
  // One row for each entry; the query's vector is not kept with them.
  EXPECT_EQ(ec::_load_embed_cache(mem_dir())->size(), 300u);
  EXPECT_FALSE(marked_ids(block).empty());

  // The same query again adds a single call of size 1: the entries' vectors come from the cache,
  // the query's is computed anew.
  retrieve(query);
  EXPECT_EQ(calls->embed_sizes(), (std::vector<std::size_t>{1, 128, 128, 44, 1}));
}

TEST_F(RetrieveTest, AShortEmbeddingAnswerIsLoggedAndCachesNothing) {
  for (int i = 0; i < 10; ++i) add("note " + std::to_string(i));
  auto calls = bind_standin(engine, false, EmbedAnswer::kOneShortForBatches);
  tamberlow::testing::StderrCapture err;
  retrieve("notes");
  // Besides the line that says why the reranker of this engine cannot start.
  std::string logged;
  for (const std::string& line : base::split_lines(err.text())) {
    if (line.find(" model cannot start: ") == std::string::npos) logged += line + "\n";
  }
  // The count in the message is that of the texts sent, not of the vectors received. The whole
  // line is compared, so a second message of any other kind would fail here too.
  EXPECT_EQ(logged, "tamberlow-memory: embed batch failed (10 texts) — retrying next retrieval\n");
  EXPECT_FALSE(ec::_embed_ident(mem_dir()).has_value());
  retrieve("notes");
  // With nothing cached the second retrieval sends all 10 texts again. Had part of the batch been
  // kept, the last number would be smaller.
  EXPECT_EQ(calls->embed_sizes(), (std::vector<std::size_t>{1, 10, 1, 10}));
}

TEST_F(RetrieveTest, RingLinesNameTheInjectedIdsAndStayAtTwenty) {
  const std::string a = add("the build uses cmake presets");
  const std::string b = add("run ctest with -j3");
  bind_standin(engine);
  const std::string block = retrieve("how do I build");
  std::vector<std::string> shown = marked_ids(block);
  ASSERT_EQ(shown.size(), 2u);

  std::vector<std::string> got = lines(ring());
  ASSERT_EQ(got.size(), 1u);
  // Fixes the spelling of a ring line as well as its content: the order of the keys, the space
  // after each colon and comma, and a time in whole seconds with a +00:00 offset.
  const base::Regex form(R"(\{"at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", "ws": "ws1", "ids": \[".+", ".+"\]\})");
  EXPECT_TRUE(form.full_match(got[0])) << got[0];
  // Compared as arrays, so the ring must name the ids in the order the block shows them.
  EXPECT_EQ((*base::parse_json(got[0]))["ids"], Json(shown));
  EXPECT_EQ(use_counts(jp(mem_dir())), (std::map<std::string, long long>{{shown[0], 1}, {shown[1], 1}}));
  EXPECT_EQ(entry_vault::load_assoc(entry_vault::assoc_path(mem_dir())).size(), 1u);

  for (int i = 0; i < 25; ++i) retrieve("how do I build");
  // 26 retrievals have run, one above and 25 in the loop. The ring is cut to its last 20 lines,
  // while the use count below goes on to 26: the limit holds for the ring alone.
  EXPECT_EQ(lines(ring()).size(), 20u);
  // Every retrieval recorded its uses, and the cached entries count them.
  LoadedEntries loaded = engine.for_tests().corpus._load_all(root(), "project");
  EXPECT_EQ((*loaded.entries[0])["use_count"], 26);
  (void)a;
  (void)b;
}

TEST_F(RetrieveTest, ContextLevelCutsTheRankingAndLexicalHitsComeBackInFront) {
  // Words under four characters never count as lexical tokens.
  for (int i = 0; i < 30; ++i) add("ci job " + std::to_string(i), {{"valid_from", "2025-01-01T00:00:00+00:00"}});
  // Older than the jobs and of no salience, so that it falls behind the compact cut of 6 and can
  // come back only as a lexical hit.
  const std::string special = add("the frobnicator flag lives in settings",
                                  {{"valid_from", "2024-01-01T00:00:00+00:00"}, {"salience", 0.0}});
  bind_standin(engine, false);
  // The budget is far larger than 31 short lines need, so the counts below (6, 12 and 24) are set
  // by the context level alone.
  const RetrieveOptions compact = opts(100000, "compact");

  EXPECT_EQ(marked_ids(retrieve("ci job", compact)).size(), 6u);
  EXPECT_EQ(marked_ids(retrieve("ci job", opts(100000))).size(), 12u);
  EXPECT_EQ(marked_ids(retrieve("ci job", opts(100000, "rich"))).size(), 24u);

  std::vector<std::string> with_hit = marked_ids(retrieve("ci job FROBNICATOR", compact));
  // 6 ranked entries and 1 lexical hit: hits are added after the cut and take no ranked entry's
  // place. The capitals in the query show that case does not matter.
  ASSERT_EQ(with_hit.size(), 7u);
  EXPECT_EQ(with_hit[0], special);

  // Stop words find nothing lexically.
  EXPECT_EQ(marked_ids(retrieve("ci job with", compact)).size(), 6u);
}

TEST_F(RetrieveTest, LexicalHitsInsideATimeWindow) {
  // A window narrows the list, so the words are found without the
  // directory's word index: the same hits must come back.
  RetrieveOptions o = opts(100000, "compact");
  // A fixed time makes "yesterday" 9 June 2025, the day the entries below are dated.
  o.now = base::parse_iso("2025-06-10T12:00:00+00:00");
  for (int i = 0; i < 10; ++i) add("ci job " + std::to_string(i), {{"valid_from", "2025-06-09T08:00:00+00:00"}});
  // The many unrelated words, the earlier hour and the salience of 0.0 keep this entry low in the
  // ranking, so its place in front has to come from the words it shares with the query.
  const std::string hit = add("many unrelated words about gardens rivers mountains clouds forests and oceans "
                              "then frobnicator/settings.toml was changed",
                              {{"valid_from", "2025-06-09T07:00:00+00:00"}, {"salience", 0.0}});
  // Shares a word with the query but is dated January. If lexical hits were looked for outside the
  // window, this one could come back and make the count 8.
  add("frobnicator outside the window", {{"valid_from", "2025-01-01T00:00:00+00:00"}});
  bind_standin(engine, false);
  std::vector<std::string> got = marked_ids(retrieve("ci job yesterday FROBNICATOR/SETTINGS.toml", o));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], hit);
}

TEST_F(RetrieveTest, CurrentStateQuestionsDropSessionSummaries) {
  // The two ways an entry counts as a summary here: a subject that begins with "session:", and
  // below it the tag "session-summary".
  const std::string summary = add("session summary: worked on the cache layer", {{"subject", "session:abc"}});
  const std::string tagged = add("cache layer summary", {{"tags", {"session-summary"}}});
  const std::string fact = add("the cache layer keeps 9 directories");
  bind_standin(engine, false);
  std::vector<std::string> all = marked_ids(retrieve("cache layer"));
  EXPECT_EQ(all.size(), 3u);
  // Summaries are removed after the lexical hits have been put in front. In the other order, these
  // two would return as hits, since their texts hold the query's words.
  EXPECT_EQ(marked_ids(retrieve("what is the current state of the cache layer")), std::vector<std::string>{fact});
  (void)summary;
  (void)tagged;
}

TEST_F(RetrieveTest, TheBudgetCutsUnpinnedLinesButNotCoreOrPinned) {
  // Nothing has been added yet, so the directory must be made before the core can be written into
  // it.
  ASSERT_TRUE(base::make_dirs(mem_dir()));
  ASSERT_TRUE(base::atomic_write(entry_vault::core_path(mem_dir()), std::string(45, 'c')));
  const std::string pinned = add("pinned rule about releases", {{"pinned", true}});
  add("an ordinary note about releases");
  bind_standin(engine, false);
  // The core's 45 characters leave 5 of the 50, too few for the ordinary note's line. The pinned
  // line is not charged to the budget and goes in all the same.
  const std::string block = retrieve("releases", opts(50));
  EXPECT_TRUE(block.starts_with(std::string(45, 'c') + "\n"));
  EXPECT_EQ(marked_ids(block), std::vector<std::string>{pinned});
}

// A table of budgets, with and without the digest, the event block and a
// long core, over more pinned memories than the 12 best-ranked entries and
// the default budget hold: each block is whole lines, holds every pinned
// memory once, and its traces name exactly what it shows.
TEST_F(RetrieveTest, PinnedLinesGoInWholeBehindTheEvidenceAndTheUsesNameWhatIsShown) {
  tamberlow::testing::EnvGuard env;
  PinnedProject project(root());
  bind_hashing(engine);
  struct Case {
    const char* query;
    long long budget;
    const char* context;  // nullptr: the default level
  };
  // Budgets of 0 and -5000 leave no room for an unpinned line, yet the pinned ones must still
  // appear. With both event settings and both cores this makes 32 retrievals over one project.
  const std::vector<Case> cases = {
      {kCausalQuery, 0, nullptr},    {kCausalQuery, 300, nullptr},    {kCausalQuery, 1500, nullptr},
      {kCausalQuery, 6000, nullptr}, {kCausalQuery, 1500, "compact"}, {kCausalQuery, -5000, nullptr},
      {kPlainQuery, 1500, nullptr},  {kPlainQuery, 6000, "rich"},
  };
  for (const bool events : {false, true}) {
    env.set("TAMBERLOW_EVENT_RECALL", events ? "1" : "0");
    for (const std::string& core : {std::string(), PinnedProject::long_core()}) {
      project.set_core(core);
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.query << ", context " << (c.context ? c.context : "-"));
        // Compared as a string_view, so by content; two plain pointers would be compared by
        // address.
        const bool causal = c.query == std::string_view(kCausalQuery);
        const Json context = c.context != nullptr ? Json(c.context) : Json();
        // The retrieval is passed as a function because check has to read the use counts before it
        // runs and again after.
        project.check({c.budget, causal, events}, [&] { return retrieve(c.query, opts(c.budget, context)); });
      }
    }
  }
}

// More pinned entries than the candidate pool (30) and the context cut (6)
// hold: each goes in once, from whole directories and from a time
// window's part of them (the project's and the user's).
TEST_F(RetrieveTest, EveryPinnedEntryGoesInWhateverItsRank) {
  const Json day = {{"valid_from", "2025-06-09T08:00:00+00:00"}};
  std::set<std::string> pinned;
  for (int i = 0; i < 40; ++i) {
    Json extra = day;
    extra["pinned"] = true;
    // Every fourth entry (0, 4, ... 36) goes to the user's directory: 10 there and 30 in the
    // project's.
    pinned.insert(add("pinned rule " + std::to_string(i), extra, i % 4 == 0 ? user_dir() : ""));
  }
  for (int i = 0; i < 10; ++i) add("release note " + std::to_string(i), day);
  add("release note from long ago", {{"valid_from", "2024-01-01T00:00:00+00:00"}});
  bind_standin(engine, false);
  // With a budget of 0 no unpinned line fits, so the block must hold exactly the pinned ids.
  RetrieveOptions o = opts(0, "compact");
  o.now = base::parse_iso("2025-06-10T12:00:00+00:00");
  for (const char* query : {"release note", "release note yesterday"}) {
    SCOPED_TRACE(query);
    const std::vector<std::string> shown = marked_ids(retrieve(query, o));
    // Multisets leave the order open but still tell an id shown twice from one shown once.
    EXPECT_EQ(std::multiset<std::string>(shown.begin(), shown.end()),
              std::multiset<std::string>(pinned.begin(), pinned.end()));
  }
}

TEST_F(RetrieveTest, ModelsComeFromThePoolsServersWhenNothingIsBound) {
  tamberlow::testing::EnvGuard env;
  tamberlow::testing::TempDir models;
  env.set("TAMBERLOW_MEMORY_MODELS", models.path());
  env.unset("TAMBERLOW_EMBED_URL");
  env.unset("TAMBERLOW_RERANK_URL");
  // Holds the query's words but has the lower salience, so the two ways of choosing give opposite
  // orders: b leads by salience, a once the models rank.
  const std::string a = add("the staging cluster runs on arm nodes", {{"salience", 0.1}});
  const std::string b = add("unrelated note about fonts", {{"salience", 0.9}});
  // No server: the store's own selection, nothing recorded.
  EXPECT_EQ(marked_ids(retrieve("staging cluster")), (std::vector<std::string>{b, a}));
  EXPECT_FALSE(base::file_exists(ring()));

  env.set("TAMBERLOW_EMBED_URL", standin_url());
  env.set("TAMBERLOW_RERANK_URL", standin_url());
  // A new engine, as the fixture's has already answered once without any server to ask.
  MemoryEngine fresh;
  EXPECT_EQ(marked_ids(fresh.retrieve("ws1", root(), "staging cluster")).front(), a);
  // This one line is from the ranked retrieval; the unranked one before it left none.
  EXPECT_EQ(lines(ring()).size(), 1u);
  EXPECT_EQ(ec::_load_embed_cache(mem_dir())->size(), 2u);
}

TEST_F(RetrieveTest, RetrievalsRunConcurrentlyWithAppends) {
  for (int i = 0; i < 50; ++i) add("shared note " + std::to_string(i));
  bind_standin(engine);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 40 && !stop; ++i) add("added note " + std::to_string(i));
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // An exception that leaves a thread's function ends the whole process, so it is caught and
        // counted as a failure.
        try {
          if (marked_ids(engine.retrieve("ws" + std::to_string(t), root(), "shared note")).empty()) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  // The readers are waited for first, so that the writer can go on adding while they run; only
  // then is it told to stop.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 6 retrievals each make 48 ring lines, well over the 20 kept. Each line left
  // must parse, which a write torn by another thread would not.
  EXPECT_EQ(lines(ring()).size(), 20u);
  for (const std::string& line : lines(ring())) EXPECT_TRUE(base::parse_json(line).has_value()) << line;
  // The vector cache stayed consistent: one row per id line.
  EXPECT_EQ(*base::file_size(ec::_embed_cache_path(mem_dir())),
            static_cast<long long>(lines(ec::_embed_ids_path(mem_dir())).size() * 384 * sizeof(float)));
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
