// The "retrieve" op: through the router in process, and end to end through
// a daemon child that reaches the stand-in model server over HTTP.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <map>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ec = embedding_cache;
namespace mr = model_runtime;
namespace ss = socket_shim;

const Json kOffline = {{"error", "models-offline"}, {"unavailable", true}, {"block", ""}};

using RetrieveOpTest = StoreTest;

TEST_F(RetrieveOpTest, WithoutAnEmbedderTheOpRefusesAndTouchesNothing) {
  tamberlow::testing::EnvGuard env;
  env.unset("TAMBERLOW_EMBED_URL");
  add("a stored note");
  // The budget "x" is no whole number, yet nothing is thrown: the op answers for the missing
  // embedder before it reads the other keys.
  Json got = route(engine, Json{{"op", "retrieve"}, {"root", root()}, {"query", "note"}, {"budget", "x"}});
  // Its hint says what keeps the embed model from serving.
  EXPECT_EQ(got.value("hint", "").rfind("the embed model cannot start: TAMBERLOW_LLM_BIN (the model server program) "
                                        "is not set and TAMBERLOW_EMBED_GGUF (the embed model file) is not set",
                                        0),
            0u)
      << got;
  // The hint was checked by its beginning; it is taken out because the comparison below covers
  // every key.
  got.erase("hint");
  EXPECT_EQ(got, kOffline);
  // A refused request showed no memory, so it must leave no row in the record of injected ones.
  EXPECT_FALSE(base::file_exists(engine.for_tests().corpus._injected_path(root())));
}

// The expected blocks come from calling the engine directly with the budget as a number, so the
// test pins how the op reads the key and not how a block is worded.
TEST_F(RetrieveOpTest, BudgetsAreWholeNumbersOrTheRequestFails) {
  for (int i = 0; i < 20; ++i) add("release note number " + std::to_string(i) + " about the build pipeline");
  bind_hashing(engine);
  // Each retrieval logs its co-use rows, which raise partners in the next
  // one: both sides start from no co-use log.
  auto forget_co_use = [&] { std::remove(entry_vault::assoc_path(mem_dir()).c_str()); };
  auto block_with = [&](const Json& budget) {
    forget_co_use();
    Json req = {{"op", "retrieve"}, {"ws", "w"}, {"root", root()}, {"query", "build pipeline"}};
    // A null passed to this helper means that the key is left out; a "budget" key that holds null
    // needs the request built by hand further down.
    if (!budget.is_null()) req["budget"] = budget;
    return route(engine, req);
  };
  auto direct = [&](long long budget) {
    RetrieveOptions o;
    o.budget = budget;
    // Forgotten on this side as well: a log left by the routed call would change the ranking and
    // make equal budgets give different blocks.
    forget_co_use();
    return Json{{"block", engine.retrieve("w", root(), "build pipeline", o)}};
  };
  EXPECT_EQ(block_with("200"), direct(200));
  // A fractional number is cut, not rounded: 200.9 counts as 200.
  EXPECT_EQ(block_with(200.9), direct(200));
  EXPECT_EQ(block_with(nullptr), direct(entry_vault::DEFAULT_BUDGET));  // no "budget" key
  // Text must be a whole number as it stands, so "1.5" is refused although the number 200.9 is
  // cut.
  for (const Json& bad : {Json("12x"), Json("1.5"), Json::array({1})}) {
    EXPECT_THROW(block_with(bad), std::invalid_argument) << bad.dump();
  }
  // A key that is present but null does not fall back to the default, unlike a missing key.
  Json null_budget = {{"op", "retrieve"}, {"root", root()}, {"query", "x"}, {"budget", nullptr}};
  try {
    route(engine, null_budget);
    ADD_FAILURE() << "a null budget was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "budget is not a whole number: None");
  }
}

TEST_F(RetrieveOpTest, KeysReachTheEngineWithTheirDefaults) {
  bind_hashing(engine);
  ASSERT_TRUE(base::make_dirs(mem_dir()));
  for (int i = 0; i < 20; ++i) add("ci job " + std::to_string(i));
  const Json reply = route(engine, Json{{"op", "retrieve"}, {"ws", nullptr}, {"root", root()}, {"query", "ci job"},
                                        {"context", "compact"}, {"agent", "codex"}});
  static const base::Regex marker(R"(\[m:[0-9a-f]+\])");
  // All twenty entries match the query, but with this context and agent the block carries six.
  EXPECT_EQ(marker.find_all(reply["block"].get<std::string>()).size(), 6u);
  // Rows are appended, so the last line belongs to the request just made.
  std::optional<Json> ring = base::parse_json(lines(engine.for_tests().corpus._injected_path(root())).back());
  EXPECT_EQ((*ring)["ws"], nullptr);  // a null workspace is recorded as null
  tamberlow::testing::TempDir empty_project;
  // Neither "ws" nor "query" is given: both may be missing, and a project without memories answers
  // an empty block.
  EXPECT_EQ(route(engine, Json{{"op", "retrieve"}, {"root", empty_project.path()}}), Json({{"block", ""}}));
  // A root of the wrong type is refused, not turned into the text "5".
  EXPECT_THROW(route(engine, Json{{"op", "retrieve"}, {"root", 5}}), std::invalid_argument);
}

// A stand-in server of its own that writes down the latest model request.
struct RecordingServer {
  tamberlow::testing::TempDir dir;
  std::string url;
  // Built from `dir`, which must stay declared above it because members are initialised in the
  // order of their declaration.
  std::string last_request_file = dir.file("last-request.json");
  mr::ServerProc proc;
  // `model_text`: the model file; a first line "dim=N" sets the width.
  explicit RecordingServer(const std::string& model_text = "weights\n") {
    tamberlow::testing::EnvGuard env;
    // Set before the spawn, since a child's environment is fixed when it starts.
    env.set("STANDIN_LAST_REQUEST_FILE", last_request_file);
    auto h = mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), dir.write("model.gguf", model_text), {});
    // Thrown because the ASSERT macros return from their function and cannot be used in a
    // constructor.
    if (!h) throw std::runtime_error("the stand-in model server did not start");
    url = h->url;
    proc = h->proc;
  }
  // The body runs before the members are destroyed, so the server is stopped while its folder
  // still exists.
  ~RecordingServer() { proc->kill(); }
  // Needs a request to have reached the server already: the file's content is taken without
  // checking that there is one. Text that is not JSON comes back as null.
  Json last_request() const { return base::parse_json(*base::read_file(last_request_file)).value_or(Json()); }
};

TEST_F(RetrieveOpTest, ThroughTheDaemonSocketEntriesAreEmbeddedOnceThenOnlyTheQuery) {
  // Declared before the daemon so that it outlives it; locals are destroyed in reverse order.
  RecordingServer server;
  for (int i = 0; i < 300; ++i) add("note " + std::to_string(i) + " about the release checklist");
  const std::string pinned = add("pinned: the release checklist lives in docs/release.md", {{"pinned", true}});
  // No reranker: the last model request of a retrieval is its last
  // embedding request.
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", server.url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const Json req = {{"op", "retrieve"}, {"ws", "w1"}, {"root", root()}, {"query", "release checklist"}};

  // The first look-up checks the server's health.
  const Json reply = call_until(d, req, [](const Json& r) { return r != kOffline; });
  ASSERT_TRUE(reply.contains("block")) << reply.dump();
  const std::string block = reply["block"].get<std::string>();
  EXPECT_NE(block.find("[m:" + pinned + "]"), std::string::npos) << block;
  // In calls of at most 128 texts, sized by the server's speed.
  EXPECT_LE(server.last_request()["input"].size(), 128u);
  // 300 notes and the pinned one, each with its vector cached. At 128 texts a call they need at
  // least three calls.
  EXPECT_EQ(lines(ec::_embed_ids_path(mem_dir())).size(), 301u);

  d.call(req);
  const Json last = server.last_request();
  // The entries' vectors now come from the cache, so a single text is sent. The query is sent
  // again although the same one was asked before.
  ASSERT_EQ(last["input"].size(), 1u) << last.dump();
  EXPECT_EQ(last["input"][0], mr::_e5_query("release checklist"));

  // The test's own engine only supplies the path here; the rows were written by the daemon
  // process.
  const std::vector<std::string> ring = lines(engine.for_tests().corpus._injected_path(root()));
  ASSERT_EQ(ring.size(), 2u);
  // Pins the whole row: a time with the UTC offset, the workspace, then at least one id, in this
  // order and with this spacing.
  const base::Regex form(R"(\{"at": "[^"]+\+00:00", "ws": "w1", "ids": \["[0-9a-f]+"(, "[0-9a-f]+")*\]\})");
  EXPECT_TRUE(form.full_match(ring[1])) << ring[1];

  // An empty store answers an empty block.
  tamberlow::testing::TempDir empty;
  EXPECT_EQ(d.call(Json{{"op", "retrieve"}, {"root", empty.path()}, {"query", "anything"}}), Json({{"block", ""}}));
  // In process a bad budget throws; over the socket the same message arrives as an "error" reply,
  // and the daemon goes on serving.
  EXPECT_EQ(d.call(Json{{"op", "retrieve"}, {"root", root()}, {"budget", "lots"}}),
            Json({{"error", "budget is not a whole number: lots"}}));
}

// Retrieves through a daemon child until the embed server has been found
// healthy; the reply.
Json retrieve_when_up(DaemonChild& d, const Json& req) {
  return call_until(d, req, [](const Json& r) { return r != kOffline; });
}

// Two daemons use the same store one after the other, each with a server of its own, and the files
// of the embedding cache are read from the test's process after each.
TEST_F(RetrieveOpTest, AnotherEmbeddingModelIsEmbeddedAfreshInsteadOfFailingEveryRetrieve) {
  for (int i = 0; i < 20; ++i) add("note " + std::to_string(i) + " about the release checklist");
  const std::string pinned = add("pinned: the release checklist lives in docs/release.md", {{"pinned", true}});
  const Json req = {{"op", "retrieve"}, {"ws", "w1"}, {"root", root()}, {"query", "release checklist"}};
  {
    // The block ends the first daemon and then its server before the second pair starts, so the
    // two never share the store at the same time.
    RecordingServer wide;  // 384 components
    DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", wide.url}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const Json reply = retrieve_when_up(d, req);
    ASSERT_TRUE(reply.contains("block")) << reply.dump();
    EXPECT_EQ(ec::_embed_dim(mem_dir()), 384);
    // The cache is labelled with the server's address and its model. The check stops at "model="
    // and leaves the rest of the label open.
    EXPECT_TRUE(ec::_embed_model(mem_dir()).starts_with("url:" + wide.url + "\nmodel=")) << ec::_embed_model(mem_dir());
  }
  // The user moves to a model of another width: the next daemon answers and
  // keeps one cache of the new model's vectors.
  RecordingServer narrow("dim=64\nweights\n");
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", narrow.url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const Json reply = retrieve_when_up(d, req);
  ASSERT_TRUE(reply.contains("block")) << reply.dump();
  EXPECT_NE(reply["block"].get<std::string>().find("[m:" + pinned + "]"), std::string::npos) << reply.dump();
  // 20 notes and the pinned one. Had the old vectors been kept, the latest request would have been
  // the query alone, as in the test above.
  EXPECT_EQ(narrow.last_request()["input"].size(), 21u);  // every entry, at once
  EXPECT_EQ(ec::_embed_dim(mem_dir()), 64);
  EXPECT_TRUE(ec::_embed_model(mem_dir()).starts_with("url:" + narrow.url + "\nmodel=")) << ec::_embed_model(mem_dir());
  // 21 and not 42: the new model's rows replace those of the old one and are not added behind
  // them.
  EXPECT_EQ(lines(ec::_embed_ids_path(mem_dir())).size(), 21u);
}

// Eight clients retrieve through the daemon while this process adds entries to the same store, so
// the files change under the daemon from outside as well as by its own writes.
TEST_F(RetrieveOpTest, ConcurrentRetrievalsThroughTheSocketWhileEntriesAreAdded) {
  for (int i = 0; i < 60; ++i) add("shared note " + std::to_string(i) + " on the deploy script");
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", standin_url()}, {"TAMBERLOW_RERANK_URL", standin_url()}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const Json probe = {{"op", "retrieve"}, {"root", root()}, {"query", "deploy"}};
  retrieve_when_up(d, probe);

  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 30; ++i) add("added note " + std::to_string(i) + " on the deploy script");
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, since the loop goes on changing it while the threads run.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const Json reply = d.call(Json{{"op", "retrieve"}, {"ws", "w" + std::to_string(t)}, {"root", root()},
                                       {"query", "deploy script note"}});
        // An error reply counts as bad too: it has no marker, whether its block is missing or
        // empty.
        if (reply.value("block", "").find("[m:") == std::string::npos) ++bad;
      }
    });
  }
  // Every thread is joined before the count is read, and before the locals they hold by reference
  // go away.
  for (auto& c : clients) c.join();
  writer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(d.running());
  // In a sanitizer build a data race or memory error would be reported on the daemon's stderr,
  // even where the replies look right.
  EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
  const std::vector<std::string> ring = lines(engine.for_tests().corpus._injected_path(root()));
  // The clients alone make 8 × 5 = 40 retrievals, so the record is cut to its latest 20 rows.
  EXPECT_EQ(ring.size(), 20u);
  // Each row parses whole, so neither appending nor cutting from several requests at once left a
  // torn line.
  for (const std::string& line : ring) EXPECT_TRUE(base::parse_json(line).has_value()) << line;
}

// The prompt hook leaves as soon as it has the reply line, and the daemon
// writes the retrieval's uses after that line: the very next request, sent
// at once, still counts every one of them.
TEST_F(RetrieveOpTest, TheUsesOfARetrievalCountForTheNextRequestOfAClientThatLeftAtTheReply) {
  for (int i = 0; i < 40; ++i) add("deploy note " + std::to_string(i) + " on the release script");
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", standin_url()}, {"TAMBERLOW_RERANK_URL", standin_url()}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const Json req = {{"op", "retrieve"}, {"ws", "w1"}, {"root", root()}, {"query", "deploy release script"}};
  ASSERT_TRUE(retrieve_when_up(d, req).contains("block"));
  const Json stats_req = {{"op", "stats"}, {"root", root()}};
  // The count so far is taken as the base, because the retrieval above has already added its own
  // uses.
  long long recalls = ss::call(d.sock(), stats_req, 10.0)["stats"]["recalls"].get<long long>();
  // Repeated because a use counted too late is a matter of timing and might not show in a single
  // round.
  for (int round = 0; round < 8; ++round) {
    // The connection is handled by hand so that it can be closed right at the reply line, before
    // the statistics are asked for.
    ss::TransportConnection conn = ss::connect(d.sock(), 10.0);
    conn.settimeout(10.0);
    conn.sendall(ss::request_line(req));
    const Json reply = ss::parse_reply(ss::read_until_newline(conn, ss::REPLY_CAP), ss::ReplyParse::kFirstLine);
    conn.close();
    const std::string block = reply.value("block", "");
    long long injected = 0;
    // Each marker in the block is one memory shown and must add one recall. The search resumes one
    // character past the last find, so it moves on each time.
    for (std::size_t at = block.find("[m:"); at != std::string::npos; at = block.find("[m:", at + 1)) ++injected;
    ASSERT_GT(injected, 0) << reply.dump();
    // Carried from round to round, so a use lost or counted twice in one round fails that round's
    // check.
    recalls += injected;
    EXPECT_EQ(ss::call(d.sock(), stats_req, 10.0)["stats"]["recalls"], recalls) << "round " << round;
  }
}

// What broke and what fixed it, and the recorded activity when the switch
// is exactly "1", reach the agent through the daemon's socket in front of
// the memories.
TEST_F(RetrieveOpTest, ThroughTheDaemonTheDigestAndTheEventBlockComeBeforeTheMemories) {
  const std::string note = add("the api tests pass once compute returns its result", {{"pinned", true}});
  ASSERT_TRUE(base::make_dirs(mem_dir()));
  // The step gives both the id and the minute of the time, "14:0" plus the step, so it must be a
  // single digit. A failed ASSERT in here leaves only the lambda, not the test.
  auto event = [&](int step, Json e) {
    e["tid"] = "t" + std::to_string(step);
    e["at"] = "2025-03-01T14:0" + std::to_string(step) + ":00";
    e["tool"] = "Bash";
    ASSERT_TRUE(base::append_locked(mem_dir() + "/ledger.jsonl", base::dump_compact(e) + "\n"));
  };
  // The same command fails at step 0 and passes at step 2 with an edit between them, which is what
  // the digest needs to name a fix and the edit before it.
  event(0, {{"ev", "test_run"}, {"cmd", "pytest -q"}, {"ok", false}});
  event(1, {{"ev", "file_edit"}, {"path", "src/api.py"}, {"old", ""}, {"new", "return compute()\n# fixed"}, {"ok", true}});
  event(2, {{"ev", "test_run"}, {"cmd", "pytest -q"}, {"ok", true}});
  // The line break in the edit's new text appears as ⏎, so the edit stays on one line.
  const std::string causal =
      "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
      "· FIXED at step 2: `test:pytest|` went fail→pass\n"
      "  ↳ last durable edit before it: [step 1] src/api.py — return compute()⏎# fixed";
  const std::string activity = "## Relevant recorded activity (exact — the actual captured events)\n";
  const Json req = {{"op", "retrieve"}, {"ws", "w"}, {"root", root()}, {"query", "what change fixed the api tests?"}};

  // Only the single character 1 turns event recall on.
  for (const char* recall : {"", " 1", "true", "1"}) {
    SCOPED_TRACE(std::string("TAMBERLOW_EVENT_RECALL=") + recall);
    std::map<std::string, std::string> env = {{"TAMBERLOW_EMBED_URL", standin_url()},
                                              {"TAMBERLOW_RERANK_URL", standin_url()}};
    // For the empty value the variable is not handed to the daemon at all, so the first round
    // covers the switch left out.
    if (*recall) env["TAMBERLOW_EVENT_RECALL"] = recall;
    DaemonChild d(real_daemon(env));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const Json reply = retrieve_when_up(d, req);  // the first look-up checks the server's health
    ASSERT_TRUE(reply.contains("block")) << reply.dump();
    std::string block = reply["block"].get<std::string>();
    if (std::string(recall) == "1") {
      ASSERT_EQ(block.rfind(activity, 0), 0u) << block;
      // The activity block ends at the first blank line. It is cut off there, so that the checks
      // below hold for all four values alike.
      const std::size_t end = block.find("\n\n");
      ASSERT_NE(end, std::string::npos) << block;
      EXPECT_NE(block.substr(0, end).find("file_edit: src/api.py"), std::string::npos) << block;
      block = block.substr(end + 2);
    }
    // For "1" this shows that the activity is not given a second time; for the others, that it is
    // not given at all.
    EXPECT_EQ(block.find(activity), std::string::npos) << block;
    ASSERT_EQ(block.rfind(causal + "\n\n", 0), 0u) << block;
    // The search starts behind the digest, so the marker must stand after it.
    EXPECT_NE(block.find("[m:" + note + "]", causal.size()), std::string::npos) << block;
  }
}

// A request may carry any whole number as its budget; one past the 64-bit
// range stands at its end, and the lengths multiplied for the record's
// story must not wrap. Whatever the budget, the digest and the pinned
// memory go in whole.
TEST_F(RetrieveOpTest, HugeBudgetsReachTheDigestsWithoutWrapping) {
  tamberlow::testing::EnvGuard env;
  // Settings from the machine running the test could supply a reader model or turn event recall
  // on; the first would change the answer to "ask", the second the start of the block.
  for (const char* v : {"TAMBERLOW_LLM_URL", "TAMBERLOW_LLM_BIN", "TAMBERLOW_READER_GGUF", "TAMBERLOW_EVENT_RECALL"}) {
    env.unset(v);
  }
  // Points at a folder the test never creates, so that no model file is found there.
  env.set("TAMBERLOW_MEMORY_MODELS", mem_dir() + "/no-models");
  const std::string pinned = add("the api tests pass once compute returns its result", {{"pinned", true}});
  bind_hashing(engine);
  ASSERT_TRUE(base::make_dirs(mem_dir()));
  const std::string ledger = mem_dir() + "/ledger.jsonl";
  ASSERT_TRUE(base::append_locked(ledger, "{\"ev\": \"test_run\", \"at\": \"2025-03-01T14:00:00\", \"tool\": \"Bash\", "
                                          "\"ok\": false, \"tid\": \"t0\", \"cmd\": \"pytest -q\"}\n"));
  ASSERT_TRUE(base::append_locked(ledger, "{\"ev\": \"test_run\", \"at\": \"2025-03-01T14:01:00\", \"tool\": \"Bash\", "
                                          "\"ok\": true, \"tid\": \"t1\", \"cmd\": \"pytest -q\"}\n"));
  const std::string q = "what change fixed the api tests?";
  // Given as text because neither number fits in 64 bits. One tries the upper end of the range and
  // the other the lower.
  for (const char* budget : {"99999999999999999999", "-99999999999999999999"}) {
    SCOPED_TRACE(budget);
    const Json block = route(engine, Json{{"op", "retrieve"}, {"root", root()}, {"query", q}, {"budget", budget}});
    const std::string text = block["block"].get<std::string>();
    EXPECT_TRUE(text.starts_with("CAUSAL EVIDENCE")) << block.dump();
    // Expected of the negative budget too: the pinned memory closes the block with its full text
    // and marker.
    EXPECT_TRUE(text.ends_with("the api tests pass once compute returns its result [m:" + pinned + "]"))
        << block.dump();
    const Json asked = route(engine, Json{{"op", "ask"}, {"root", root()}, {"question", q}, {"budget", budget}});
    // The complaint is about the reader model and not the budget, so the huge number was read and
    // passed on before the request ended.
    EXPECT_EQ(asked["error"], "reader-model-missing") << asked.dump();
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
