/*
 * Runs whole extract requests against files in a test data root, with the extractor answering from
 * a script, and checks what each request leaves behind: the event ledger, the stored entries, the
 * relation graph and the directories marked dirty. A test either scripts the extractor first and
 * passes a transcript to be read, or hands over ready candidates, for which the model is not
 * asked. The candidates are shared handles, so some tests read them again after the call to see
 * what was stamped into them. The last prompt shows which model call came last; an empty one means
 * there was none.
 */
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/ingest_test_support.h"
#include "engine/testing/stderr_capture.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <filesystem>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;
using ::testing::HasSubstr;
using ::testing::Not;

// A turn of a host transcript: the model that wrote it, two tool calls with
// their results and the user's words.
std::string two_call_turn() {
  // The empty content holds no tool call, so this line adds nothing to the ledger. It is here for
  // the model name, which the provenance of extracted memories must carry.
  Json assistant = {{"type", "assistant"},
                    {"message", {{"role", "assistant"}, {"model", "claude-test-7"}, {"content", Json::array()}}}};
  return base::dump_compact(assistant) + "\n" +
         lines::call("toolu_01", "Bash", {{"command", "pytest -q tests/test_io.py"}}) + lines::result("toolu_01") +
         lines::call("toolu_02", "Edit", {{"file_path", "src/io.py"}, {"old_string", "a"}, {"new_string", "b"}}) +
         lines::result("toolu_02") +
         R"({"type": "user", "message": {"role": "user", "content": "keep the reader streaming"}})" + "\n";
}

// The extractor's reply as raw JSON text. Neither fact is an entity or a session gist, so a
// request that extracts them simply adds 2.
std::string two_facts() {
  return R"([{"text": "The reader in src/io.py streams its input instead of loading it whole.", "type": "semantic"},)"
         R"( {"text": "Tests of the reader run with pytest -q tests/test_io.py.", "type": "procedural"}])";
}

class ExtractTest : public ExtractorIngestTest {
 protected:
  void SetUp() override {
    ExtractorIngestTest::SetUp();
    // The provenance checks expect the domain "dev", so a value set in the surrounding environment
    // must not reach them.
    env_.unset("TAMBERLOW_EXTRACT_DOMAIN");
  }

  ExtractOutcome extract(ExtractOptions opts, const std::string& ws = "ws1") {
    return eng_->for_tests().extraction.extract(ws, root(), std::move(opts));
  }
  // Copying the vector copies handles, not maps: a test that keeps its own vector sees the changes
  // extract makes.
  ExtractOptions given(std::vector<Record> cs) {
    ExtractOptions o;
    o.candidates = std::move(cs);
    return o;
  }
  std::vector<Json> ledger() const { return tamberlow::testing::read_json_lines(event_journal::ledger_path(mem_dir())); }
  std::set<std::string> dirty() const { return eng_->for_tests().state._dirty_dirs.snapshot(); }
  std::vector<Json> stored() const {
    std::vector<Json> out;
    for (const auto& [id, e] : current()) out.push_back(e);
    return out;
  }
};

TEST_F(ExtractTest, NothingToDoLeavesEveryFileAlone) {
  ExtractOutcome r = extract({});
  EXPECT_EQ(r.stats["confirmed"], 0);
  EXPECT_EQ(r.stats["added"], 0);
  // Absent, not 0: with an empty transcript no extraction ran, so there are no windows to count.
  EXPECT_FALSE(r.extract_failed);
  EXPECT_EQ(Extractor::last_prompt(), "");
  EXPECT_FALSE(std::filesystem::exists(mem_dir()));
  EXPECT_TRUE(dirty().empty());
}

TEST_F(ExtractTest, LocalExtractionStampsProvenanceAndMarksTheDirectory) {
  // The judging prompt holds "TRANSCRIPT:" too, but nothing was injected before this turn, so the
  // feedback pass ends before it asks the model.
  Extractor::script(Json::array({{{"match", "TRANSCRIPT:"}, {"reply", two_facts()}}}));
  ExtractOptions o;
  o.transcript = two_call_turn();
  // The line break and the runs of blanks must collapse, because the goal has to fit on the single
  // [task] line checked below.
  o.goal = "make the\n reader   stream";
  ExtractOutcome r = extract(std::move(o));

  EXPECT_EQ(r.stats["added"], 2);
  EXPECT_EQ(r.stats["confirmed"], 0);
  EXPECT_EQ(r.extract_failed, 0);
  EXPECT_EQ(eng_->for_tests().state._last_extract_failed.load(), 0);
  // The closing brace character is the first one of the transcript, so this also pins that the
  // turn follows the goal line directly.
  EXPECT_THAT(Extractor::last_prompt(),
              HasSubstr("TRANSCRIPT:\n[task] The agent in this session is working on: make the reader stream\n{"));

  std::vector<Json> events = ledger();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["tid"], "toolu_01");
  EXPECT_EQ(events[1]["tid"], "toolu_02");

  std::vector<Json> entries = stored();
  ASSERT_EQ(entries.size(), 2u);
  for (const Json& e : entries) {
    const Json& p = e["provenance"];
    EXPECT_EQ(p["source"], "auto-local");
    EXPECT_EQ(p["channel"], "ws1");
    EXPECT_EQ(p["domain"], "dev");
    EXPECT_EQ(p["model"], "claude-test-7");
    EXPECT_EQ(p["curator"], "qwen3-4b-local");
    // No source_ref was given, so the key is left out rather than stored empty.
    EXPECT_FALSE(p.contains("steps"));
  }
  EXPECT_EQ(dirty(), std::set<std::string>{mem_dir()});
}

TEST_F(ExtractTest, LocalExtractionIsFollowedByJudgingTheInjectedMemories) {
  const std::string id = store("Releases are tagged by hand")["id"].get<std::string>();
  eng_->for_tests().corpus._record_injected(root(), "ws1", {id});
  // The judging prompt contains both markers and the extraction prompt only the second, so the
  // MEMORIES: rule has to stand first or judging would be answered with the two facts.
  Extractor::script(Json::array({{{"match", "MEMORIES:"}, {"reply", R"([{"i": 0, "v": "confirmed"}])"}},
                                 {{"match", "TRANSCRIPT:"}, {"reply", two_facts()}}}));
  ExtractOptions o;
  o.transcript = two_call_turn();
  ExtractOutcome r = extract(std::move(o));

  EXPECT_EQ(r.stats["added"], 2);
  // The judging prompt came last, after the extraction's.
  EXPECT_THAT(Extractor::last_prompt(), HasSubstr("MEMORIES:\n0. Releases are tagged by hand\n\nTRANSCRIPT:\n"));
  int verdicts = 0;
  for (const Json& rec : tamberlow::testing::read_json_lines(jp())) verdicts += rec.value("feedback", "") == id;
  EXPECT_EQ(verdicts, 1);
  // One confirmation from a start of 0.5: 0.5 + 0.06 = 0.56.
  EXPECT_EQ(current().at(id)["salience"], 0.56);

  // Ready candidates are ingested as they come, without judging.
  Extractor::forget_last();
  // With the recorded prompt cleared, an empty one afterwards proves that this second request
  // asked the model nothing, though its transcript is not empty and a memory is still injected.
  ExtractOptions g = given(cands({{{"text", "Builds with make"}}}));
  g.transcript = two_call_turn();
  extract(std::move(g));
  EXPECT_EQ(Extractor::last_prompt(), "");
}

TEST_F(ExtractTest, GivenCandidatesSkipExtractionButTheTurnStillReachesTheLedger) {
  // A marker value no extraction here would produce: it must survive, since only a run of the
  // transcript extraction may overwrite the count.
  eng_->for_tests().state._last_extract_failed = 3;
  // One candidate with a provenance of its own, one with blank text and one plain. The blank one
  // is dropped, which leaves 2 to add.
  std::vector<Record> cs = cands({
      {{"text", "Uses tabs"}, {"provenance", {{"channel", "other"}, {"curator", "someone"}}}},
      {{"text", "  \n "}},
      {{"text", "Builds with make"}},
  });
  ExtractOptions o = given(cs);
  o.transcript = two_call_turn();
  // A number on purpose: the provenance holds it as the text "12".
  o.source_ref = 12;
  ExtractOutcome r = extract(std::move(o));

  EXPECT_EQ(Extractor::last_prompt(), "");  // no extraction, no judging
  EXPECT_FALSE(r.extract_failed);
  EXPECT_EQ(eng_->for_tests().state._last_extract_failed.load(), 3);  // left as the last extraction set it
  EXPECT_EQ(ledger().size(), 2u);
  EXPECT_EQ(r.stats["added"], 2);

  // The caller's maps carry the stamped provenance; what they brought wins.
  EXPECT_EQ((*cs[0])["provenance"],
            Json::parse(R"({"channel": "other", "curator": "someone", "steps": "12", "domain": "dev"})"));
  // Only the candidate that came without provenance gets the default source. Neither gets a model
  // or curator stamped, although the transcript names a model.
  EXPECT_EQ((*cs[2])["provenance"],
            Json::parse(R"({"source": "auto-local", "steps": "12", "channel": "ws1", "domain": "dev"})"));
  EXPECT_FALSE(cs[1]->contains("provenance"));  // dropped before stamping
}

TEST_F(ExtractTest, SessionSummariesBecomeDatedEpisodicFacts) {
  struct Case {
    const char* name;
    Json cand;
    const char* ws;
    bool kept;
    Json tags;
  };
  // The bounds around SESSION_SUMMARY_MIN_CHARS: "Moved the reader now" has 20 characters and is
  // kept, one letter less is 19 and is not. Rejected cases carry null tags, which are not
  // compared.
  const Case cases[] = {
      {"twenty characters", {{"subject", "session-gist"}, {"text", "Moved the reader now"}}, "", true,
       Json::array({"session-summary"})},
      {"case and blanks, tag once", {{"subject", "  Session-Gist "}, {"text", "Release notes were drafted for version two"},
                                     {"tags", {"io", "session-summary"}}}, "ws9", true,
       Json::array({"io", "session-summary"})},
      {"nineteen characters", {{"subject", "session-gist"}, {"text", "Moved the reader no"}}, "", false, nullptr},
      {"markup", {{"subject", "session-gist"}, {"text", "Moved the <b>reader</b> to streaming"}}, "", false, nullptr},
  };
  // Already 04:30 on January 6 in UTC. The subject must still say 2026-01-05, the date in the
  // time's own offset.
  const base::DateTime now = *base::parse_iso("2026-01-05T23:30:00-05:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> cs = cands({c.cand});
    ExtractOptions o = given(cs);
    o.now = now;
    ExtractOutcome r = extract(std::move(o), c.ws);
    EXPECT_EQ(r.stats["added"], c.kept ? 1 : 0);
    // Rejected summaries are stamped as well, so they are dropped after stamping, unlike
    // candidates with blank text.
    EXPECT_TRUE(cs[0]->contains("provenance"));
    if (!c.kept) continue;
    // An empty workspace is written as "na", so the key keeps its three parts:
    // session:na:2026-01-05.
    EXPECT_EQ((*cs[0])["subject"], std::string("session:") + (*c.ws ? c.ws : "na") + ":2026-01-05");
    EXPECT_EQ((*cs[0])["type"], "episodic");
    EXPECT_EQ((*cs[0])["tags"], c.tags);
  }
}

TEST_F(ExtractTest, EntitiesAreBridgedToTheFilesTheyNameOnce) {
  // Builds new candidates on each call, because extract changes the maps it is given and a second
  // request must start from the same input.
  auto request = [&] {
    return extract(given(cands({
        {{"text", "The Loader reads config/app.yaml and src/loader.py"}, {"type", "entity"}, {"subject", " Loader "}},
        {{"text", "Cache keys are built in src/keys.py"}, {"type", "semantic"}, {"files", {"src/cache.py"}}},
    })));
  };
  request();
  auto edges = relation_web::load_graph(graph());
  std::vector<std::string> dsts;
  for (const Json& e : edges) {
    if (e.value("rel", "") != "implemented_in") continue;
    EXPECT_EQ(e.value("src", ""), "Loader");
    dsts.push_back(e.value("dst", ""));
  }
  // Loader is bridged to the files of both candidates, those named in a text as well as those in a
  // files list, not just to the ones in its own text.
  EXPECT_EQ(dsts, (std::vector<std::string>{"config/app.yaml", "src/cache.py", "src/keys.py", "src/loader.py"}));
  // Counts edges of every relation, so a repeated derived edge would show up too.
  const std::size_t before = edges.size();
  request();  // the same triples again: nothing new
  EXPECT_EQ(relation_web::load_graph(graph()).size(), before);
}

TEST_F(ExtractTest, BridgeEdgesKeepToTwentyNamesAndTheTwentySmallestFiles) {
  std::vector<Record> cs;
  // Names E100 to E124, of which the first twenty end at E119.
  for (int i = 0; i < 25; ++i) cs.push_back(cand({{"text", "entity " + std::to_string(i)}, {"type", "entity"},
                                                  {"subject", fmt::format("E{}", 100 + i)}}));
  Json files = Json::array();
  // Descending, from f/500.py to f/471.py, so that order matters: the twenty smallest are 471 to
  // 490, while the first twenty given would be 481 to 500.
  for (int i = 0; i < 30; ++i) files.push_back("f/" + std::to_string(500 - i) + ".py");
  cs.push_back(cand({{"text", "many files"}, {"files", files}}));
  extract(given(cs));
  std::set<std::string> srcs, dsts;
  for (const Json& e : relation_web::load_graph(graph())) {
    if (e["rel"] != "implemented_in") continue;
    srcs.insert(e["src"]);
    dsts.insert(e["dst"]);
  }
  EXPECT_EQ(srcs.size(), 20u);
  EXPECT_TRUE(srcs.count("E119") && !srcs.count("E120"));
  EXPECT_EQ(dsts.size(), 20u);
  EXPECT_TRUE(dsts.count("f/471.py") && dsts.count("f/490.py") && !dsts.count("f/491.py"));
}

TEST_F(ExtractTest, BridgesAlreadyInTheGraphAreSkippedAndABrokenEdgeStopsThemAll) {
  // Only the first edge equals a wanted bridge. The next two differ from Loader, implemented_in,
  // src/keys.py in one part each, so that bridge is still missing. The last line is no map and
  // must be tolerated.
  const std::string held =
      R"({"src": "Loader", "rel": "implemented_in", "dst": "src/loader.py"})" "\n"
      R"({"src": "Loader", "rel": "uses", "dst": "src/keys.py"})" "\n"
      R"({"src": "Other", "rel": "implemented_in", "dst": "src/keys.py"})" "\n"
      "[1, 2]\n";
  struct Case {
    const char* ws;
    std::string graph;
    std::vector<std::string> added;  // bridge targets appended, in order
  };
  // The broken edge has a number as its target and belongs to another source, yet it keeps even
  // the missing Loader bridge from being written.
  const Case cases[] = {
      {"fine", held, {"src/keys.py"}},
      {"broken", held + R"({"src": "Elsewhere", "rel": "uses", "dst": 7})" "\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ws);
    const std::string gp = relation_web::graph_path(entry_vault::scope_dir(root(), c.ws, "channel"));
    std::filesystem::create_directories(std::filesystem::path(gp).parent_path());
    ASSERT_TRUE(base::atomic_write(gp, c.graph));
    extract(given(cands({{{"text", "The Loader reads src/loader.py and src/keys.py"}, {"type", "entity"}, {"subject", "Loader"}}})),
            c.ws);
    const std::string now = base::read_file(gp).value_or("");
    // The old content must remain byte for byte as the start of the file: bridges are appended and
    // the graph is not rewritten.
    ASSERT_EQ(now.substr(0, c.graph.size()), c.graph);
    std::vector<std::string> added;
    for (const Json& e : tamberlow::testing::read_json_lines(gp)) {
      // The source mark tells bridges from the edges put there beforehand. The map check comes
      // first because value() throws on the "[1, 2]" line.
      if (e.is_object() && e.value("provenance", Json::object()).value("source", "") == "auto-bridge") {
        EXPECT_EQ(e["src"], "Loader");
        added.push_back(e["dst"]);
      }
    }
    EXPECT_EQ(added, c.added);
  }
}

TEST_F(ExtractTest, AnUnreadableGraphOnlyCostsTheBridges) {
  std::filesystem::create_directories(graph());  // a folder where the graph file belongs
  // Without a subject the entity is named by its text, so there is a bridge to attempt and the
  // graph really is needed.
  ExtractOutcome r = extract(given(cands({{{"text", "Loader lives in src/loader.py"}, {"type", "entity"}}})));
  EXPECT_EQ(r.stats["added"], 1);
}

TEST_F(ExtractTest, ACandidateThatIsNotAMapFailsTheRequestAfterTheLedger) {
  // A JSON string where a map belongs.
  ExtractOptions o = given({cand("just text")});
  o.transcript = two_call_turn();
  EXPECT_THROW(extract(std::move(o)), std::invalid_argument);
  EXPECT_EQ(ledger().size(), 2u);  // written before the failure, and kept
}

// Without an extractor configured the window counts as failed (the turn
// stays backfillable), and the outcome says no extractor was meant to
// read it: nothing is logged as a failed extraction.
TEST_F(ExtractTest, NoExtractorCountsTheWindowAsFailedForThisCall) {
  env_.unset("TAMBERLOW_LLM_URL");
  ExtractOptions o;
  o.transcript = two_call_turn();
  // Must exist before the request runs, or output written during it would be missed.
  tamberlow::testing::StderrCapture err;
  ExtractOutcome r = extract(std::move(o));
  // The short turn fits one window, so one failed window is all there can be.
  EXPECT_EQ(r.extract_failed, 1);
  EXPECT_TRUE(r.no_extractor);
  EXPECT_EQ(eng_->for_tests().state._last_extract_failed.load(), 1);
  EXPECT_THAT(err.text(), Not(HasSubstr("extraction FAILED")));
  EXPECT_EQ(r.stats["added"], 0);
  EXPECT_EQ(ledger().size(), 2u);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
