// The road of a turn end to end: a real daemon child whose models are the
// stand-in model server over HTTP, answering a scripted extraction. A turn
// goes in through "extract" and comes back out of "retrieve".
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_model_runtime/server_sizes.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/corpus/use_logs.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/hooks/recall_daemon/extract/transcript_extraction.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/standins/model_server/tokenizer.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <cstdio>
#include <string>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;

TEST(ExtractEndToEnd, ATurnIsCapturedAndRecalled) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));

  const std::string facts =
      R"([{"text": "The config reader in src/reader.py streams its input instead of loading whole files.", "type": "semantic"},)"
      R"( {"text": "Reader tests run with pytest -q tests/test_reader.py from the project root.", "type": "procedural"}])";
  const std::string url =
      standin_models::scripted_server(tmp, Json::array({{{"match", "TRANSCRIPT:"}, {"reply", facts}}}));
  ASSERT_FALSE(url.empty()) << "the stand-in model server did not start";

  const std::map<std::string, std::string> models = {
      {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_LLM_URL", url}};
  std::map<std::string, std::string> env = models;
  env["HOME"] = home;
  auto d = std::make_unique<DaemonChild>(real_daemon(env));
  ASSERT_TRUE(d->wait_listening()) << d->err();

  Json ping = call_until(*d, {{"op", "ping"}}, [](const Json& r) { return r.value("embedder", false); });
  EXPECT_EQ(ping["ok"], true) << ping.dump();
  EXPECT_EQ(ping["embedder"], true) << ping.dump();

  const std::string transcript =
      lines::call("toolu_01", "Bash", {{"command", "pytest -q tests/test_reader.py"}}) + lines::result("toolu_01") +
      lines::call("toolu_02", "Edit", {{"file_path", project + "/src/reader.py"}, {"old_string", "read()"},
                                       {"new_string", "iter_chunks()"}}) +
      lines::result("toolu_02") +
      R"({"type": "user", "message": {"role": "user", "content": "make the config reader stream"}})" + "\n";
  Json reply = d->call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", transcript},
                        {"goal", "stream the config reader"}}, 60.0);
  ASSERT_EQ(reply["ok"], true) << reply.dump() << "\n" << d->err();
  EXPECT_EQ(reply["stats"]["added"], 2) << reply.dump();
  EXPECT_EQ(reply["stats"]["confirmed"], 0);

  const std::string dir = entry_vault::scope_dir(project, "", "channel");
  std::vector<Json> events = tamberlow::testing::read_json_lines(event_journal::ledger_path(dir));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["tid"], "toolu_01");
  EXPECT_EQ(events[1]["tid"], "toolu_02");

  std::vector<Json> entries = tamberlow::testing::read_json_lines(entry_vault::jsonl_path(dir));
  ASSERT_EQ(entries.size(), 2u);
  for (const Json& e : entries) {
    EXPECT_EQ(e["provenance"]["source"], "auto-local");
    EXPECT_EQ(e["provenance"]["curator"], "qwen3-4b-local");
  }
  const std::string first_id = entries[0]["id"];

  const std::string ring = entry_vault::project_memory_dir(project) + "/" + std::string(INJECTED_RING_FILE);
  const std::size_t ring_before = tamberlow::testing::read_json_lines(ring).size();
  Json got = d->call({{"op", "retrieve"}, {"root", project}, {"query", "does the config reader stream its input?"}});
  EXPECT_NE(got.value("block", "").find("[m:" + first_id + "]"), std::string::npos) << got.dump();
  EXPECT_EQ(tamberlow::testing::read_json_lines(ring).size(), ring_before + 1);

  Json store_block = d->call({{"op", "retrieve"}, {"root", project}, {"query", ""}});
  EXPECT_NE(store_block.value("block", "").find("streams its input"), std::string::npos) << store_block.dump();

  // Without model servers the same project answers that the models are off.
  d.reset();
  DaemonChild offline(real_daemon({{"HOME", home}}));
  ASSERT_TRUE(offline.wait_listening()) << offline.err();
  Json off = offline.call({{"op", "retrieve"}, {"root", project}, {"query", "config reader"}});
  EXPECT_EQ(off["error"], "models-offline") << off.dump();
  model_runtime::kill_spawned_llms();
}


TEST(ExtractEndToEnd, OutcomeFeedbackRevisesAMemoryTheTurnContradicted) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));

  const std::string evidence = "lib/old_loader.py was deleted in the refactor";
  const Json verdicts = Json::array({{{"i", 0}, {"v", "contradicted"}, {"fix", "The loader lives in pkg/loader.py."},
                                      {"evidence", evidence}}});
  // The judgement prompt lists the memories; an extraction prompt does not.
  const std::string url = standin_models::scripted_server(
      tmp, Json::array({{{"match", "MEMORIES:"}, {"reply", verdicts.dump()}}, {{"match", "TRANSCRIPT:"}, {"reply", "[]"}}}));
  ASSERT_FALSE(url.empty()) << "the stand-in model server did not start";
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url},
                             {"TAMBERLOW_RERANK_URL", url},
                             {"TAMBERLOW_LLM_URL", url},
                             {"TAMBERLOW_AUTO_REVISE", "1"},
                             {"HOME", home}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  call_until(d, {{"op", "ping"}}, [](const Json& r) { return r.value("embedder", false); });

  Json m = entry_vault::new_entry("The loader lives in lib/old_loader.py", "semantic");
  const std::string id = m["id"].get<std::string>();
  ASSERT_EQ(d.call({{"op", "upsert"}, {"ws", "w1"}, {"root", project}, {"entry", m}}), Json({{"ok", true}}));
  const Json got = d.call({{"op", "retrieve"}, {"ws", "w1"}, {"root", project}, {"query", "where does the loader live?"}});
  ASSERT_NE(got.value("block", "").find("[m:" + id + "]"), std::string::npos) << got.dump();

  const std::string turn =
      R"({"type": "user", "message": {"role": "user", "content": "The import failed: )" + evidence +
      R"(, so the loader now sits in pkg/loader.py"}})" + "\n";
  const Json reply = d.call({{"op", "extract"}, {"ws", "w1"}, {"root", project}, {"transcript", turn}}, 60.0);
  ASSERT_EQ(reply["ok"], true) << reply.dump() << "\n" << d.err();

  const std::string dir = entry_vault::scope_dir(project, "w1", "channel");
  const std::vector<Json> lines = tamberlow::testing::read_json_lines(entry_vault::jsonl_path(dir));
  std::string now;
  bool retired = false;
  bool feedback = false;
  for (const Json& r : lines) {
    if (r.value("supersedes", Json()) == id) {
      EXPECT_EQ(r["text"], "The loader lives in pkg/loader.py \u2014 because auto-correction: this turn's record "
                           "contradicted it");
      now = r["id"].get<std::string>();
    }
    if (r.value("invalidate", "") == id) {
      EXPECT_EQ(r["by"], "revise:" + now);
      retired = true;
    }
    if (r.value("feedback", "") == id) {
      EXPECT_EQ(r["verdict"], "contradicted");
      EXPECT_EQ(r["auto"], true);
      EXPECT_EQ(r["revised"], true);
      feedback = true;
    }
    EXPECT_NE(r.value("set_salience", ""), id) << "a revised memory is not demoted";
  }
  ASSERT_FALSE(now.empty()) << d.err();
  EXPECT_TRUE(retired);
  EXPECT_TRUE(feedback);
  EXPECT_EQ(d.call({{"op", "get"}, {"root", project}, {"id", id}})["superseded_by"], now);
  model_runtime::kill_spawned_llms();
}

// A path that no call takes (PATH_MAX bytes or more; resolving a 1 MB one
// link by link took half a minute) is refused by its length before any look
// at the file system, whichever key brings it: the request is answered, and
// the log names the path by its length, once.
TEST(ExtractEndToEnd, APathLongerThanAPathCanBeIsRefusedUnread) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));
  // The host's folder as a hook in another environment names it.
  const std::string transcript = tmp.file("cfg/projects/-proj/5f0c.jsonl");
  ASSERT_TRUE(base::make_dirs(tmp.file("cfg/projects/-proj")));
  ASSERT_TRUE(base::atomic_write(transcript, lines::call("t1", "Bash", {{"command", "make"}}) + lines::result("t1")));
  std::string long_path = "/";
  while (long_path.size() < 1000000) long_path += "a/";
  const std::string long_size = std::to_string(long_path.size());

  DaemonChild d(real_daemon({{"HOME", home}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  struct Case {
    std::string name;
    Json req;
    Json reply;          // what the reply holds
    std::string logged;  // said once in the log; "" for nothing
  };
  const Json extract = {{"op", "extract"}, {"root", project}, {"transcript", ""}};
  auto with = [](Json req, const Json& more) {
    req.update(more);
    return req;
  };
  const std::vector<Case> cases = {
      {"transcript_path", with(extract, {{"transcript_path", long_path}}), {{"ok", true}},
       "transcript (a path of " + long_size + " bytes) is not followed: longer than a path can be (PATH_MAX, 4096 bytes)"},
      {"transcript_folder", with(extract, {{"transcript_path", transcript}, {"transcript_folder", long_path}}),
       {{"ok", true}},
       "transcript " + transcript + " is not followed: its transcript_folder is longer than a path can be"},
      {"backfill path", {{"op", "backfill"}, {"root", project}, {"path", long_path}},
       {{"error", "invalid transcript path"}}, ""},
      {"root", with(extract, {{"root", long_path}}),
       {{"error", "project root is longer than a path can be (PATH_MAX, 4096 bytes): " + long_size + " bytes"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon gives a request 2 s to arrive: a machine too busy to hand
    // it 1 MB in that time is told it timed out, and the request is sent
    // again (a request that timed out was never read, so nothing of it is
    // logged).
    Json reply;
    for (int attempt = 0; attempt < 5; ++attempt) {
      reply = d.call(c.req, 120.0);
      if (reply != Json{{"error", "timed out"}}) break;
      std::printf("attempt %d timed out\n", attempt);
    }
    for (const auto& [key, value] : c.reply.items()) EXPECT_EQ(reply.value(key, Json()), value) << reply.dump().substr(0, 300);
  }
  // The transcript named with a good folder is followed.
  const Json reply = d.call(with(extract, {{"transcript_path", transcript}, {"transcript_folder", tmp.file("cfg/projects")}}));
  EXPECT_EQ(reply.value("ok", false), true);
  const std::string ledger = event_journal::ledger_path(entry_vault::scope_dir(project, "", "channel"));
  EXPECT_EQ(tamberlow::testing::read_json_lines(ledger).size(), 1u);
  const std::string log = d.err();
  for (const Case& c : cases) {
    if (c.logged.empty()) continue;
    SCOPED_TRACE(c.name);
    const std::size_t at = log.find(c.logged);
    EXPECT_NE(at, std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find(c.logged, at + 1), std::string::npos);
  }
  EXPECT_EQ(log.find("a/a/a/a/a/a/a/a/a/a/"), std::string::npos) << "the long path itself reached the log";
}

// A turn longer than a small extractor takes in one prompt: each window
// goes in pieces that fit beside the extraction prompt with room for the
// answer, none refused and none of the turn left out (a fact at the end of
// the last window is extracted as one at the start of the first is). An
// extractor whose context cannot hold the extraction prompt and its answer
// is sent nothing, each turn is told so, and the log says so once, with
// the context it needs.
TEST(ExtractEndToEnd, ALongTurnGoesToASmallExtractorInPiecesThatFit) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  const std::string head = extraction_prompt(scoring::_now_dt(), "dev") + "\n\nTRANSCRIPT:\n";
  // A day's name changes the head by a few tokens.
  const long long head_tokens = static_cast<long long>(standin::count_tokens(head)) + 8;
  const long long needs = head_tokens + EXTRACT_MAX_TOKENS + model_runtime::kChatTemplateTokens;
  const Json script = Json::array(
      {{{"match", "KOALA-7"}, {"reply", R"([{"text": "The billing worker ships with make ship-billing."}])"}},
       {{"match", "ZEBRA-42"}, {"reply", R"([{"text": "The mailer is deployed from deploy/mailer.sh."}])"}},
       {{"match", "TRANSCRIPT:"}, {"reply", "[]"}}});
  struct Extractor {
    std::string url;
    std::string log;
  };
  auto extractor = [&](const std::string& name, long long ctx) {
    const std::string log = tmp.file(name + "-requests.jsonl");
    return Extractor{standin_models::server_with(tmp,
                                                 {{"STANDIN_SCRIPT", tmp.write(name + ".json", script.dump())},
                                                  {"STANDIN_REQUEST_LOG", log}},
                                                 {"-c", std::to_string(ctx)}),
                     log};
  };
  std::string transcript = "[user] KOALA-7: how does the billing worker ship?\n";
  for (int i = 0; transcript.size() < 12000; ++i) {
    transcript += "2026-12-16T10:22:" + std::to_string(10 + i % 50) + " INFO [ship-" + std::to_string(i % 7) +
                  "] uploaded chunk 0x" + std::to_string(4096 + i) + " to s3://builds/" + std::to_string(i) + "\n";
  }
  transcript += "[assistant] ZEBRA-42: I shipped the mailer with its deploy script\n";
  const std::string url = standin_models::server_url();

  const Extractor small = extractor("small", needs + 600);
  ASSERT_FALSE(small.url.empty());
  {
    DaemonChild d(real_daemon(
        {{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_LLM_URL", small.url}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const Json reply =
        d.call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", transcript}}, 120.0);
    ASSERT_EQ(reply["ok"], true) << reply.dump() << d.err();
    EXPECT_EQ(reply["stats"]["added"], 2) << reply.dump() << d.err();
  }
  std::vector<std::string> texts;
  for (const Json& e : tamberlow::testing::read_json_lines(entry_vault::jsonl_path(entry_vault::scope_dir(project, "", "channel")))) {
    texts.push_back(e.value("text", ""));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"The billing worker ships with make ship-billing.",
                                             "The mailer is deployed from deploy/mailer.sh."}));
  int completions = 0;
  for (const Json& l : tamberlow::testing::read_json_lines(small.log)) {
    if (l["path"] != "/v1/chat/completions") continue;
    ++completions;
    EXPECT_NE(l.value("refused", ""), "size") << l.dump();
  }
  EXPECT_GT(completions, static_cast<int>(transcript.size() / 3500) + 1) << "the windows went in pieces";

  const Extractor tiny = extractor("tiny", needs - 200);
  ASSERT_FALSE(tiny.url.empty());
  DaemonChild d(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_LLM_URL", tiny.url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  // Short turns and a long one name one context a slot needs: what every
  // extraction prompt needs, whatever its turn.
  std::set<std::string> hints;
  for (const std::string& turn :
       {std::string("[user] KOALA-7: ship it 0"), std::string("[user] KOALA-7: ship it 1"), transcript}) {
    const Json reply = d.call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", turn}}, 120.0);
    EXPECT_EQ(reply["error"], "extractor-too-small") << reply.dump();
    hints.insert(reply.value("hint", ""));
  }
  EXPECT_EQ(hints.size(), 1u);
  EXPECT_EQ(d.call({{"op", "ping"}})["status"]["reasons"].value("extractor", ""), *hints.begin());
  const std::string said = "tamberlow-memory: the extractor server at " + tiny.url +
                           " cannot take the prompt of extraction: its context of " + std::to_string(needs - 200) +
                           " tokens a slot cannot hold the prompt's ";
  EXPECT_EQ(tamberlow::testing::count_of(d.err(), said), 1u) << d.err();
  EXPECT_EQ(tamberlow::testing::count_of(d.err(), "tamberlow-memory: " + *hints.begin() + "\n"), 1u) << d.err();
  const std::size_t at = d.err().find(said);
  ASSERT_NE(at, std::string::npos);
  const std::string line = d.err().substr(at, d.err().find('\n', at) - at);
  EXPECT_NE(line.find(" tokens that cannot be cut and an answer of 1600 \u2014 start it with a context of at least "),
            std::string::npos)
      << line;
  for (const Json& l : tamberlow::testing::read_json_lines(tiny.log)) EXPECT_NE(l["path"], "/v1/chat/completions");
}

// A turn the extractor did not answer is said as one: an extractor that
// refuses every prompt, and one that trickles its answer past the bound of
// the request, make "extract" answer "extraction-failed" naming the server
// and the cause, with the step that backfills the turn, which is not
// marked captured; without an extractor configured, "extract" says that
// none is and that nothing failed.
TEST(ExtractEndToEnd, AnExtractionTheExtractorDidNotAnswerIsSaidAsOne) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  const std::string turn =
      lines::call("t1", "Bash", {{"command", "make ship-billing"}}) + lines::result("t1") +
      R"({"type": "user", "message": {"role": "user", "content": "ship the billing worker"}})" + "\n";
  const std::string path = tmp.write("session-1.jsonl", turn);
  const std::string refusing = standin_models::server_with(tmp, {{"STANDIN_FAIL_STATUS", "500"}});
  const std::string trickling = standin_models::server_with(
      tmp, {{"STANDIN_TRICKLE_MS", "1000"}, {"STANDIN_TRICKLE_PATHS", "/v1/chat/completions"}});
  ASSERT_FALSE(refusing.empty());
  ASSERT_FALSE(trickling.empty());
  struct Case {
    std::string name;
    std::string extractor;  // TAMBERLOW_LLM_URL; "" for none
    std::string cause;      // how the hint begins; "" when nothing failed
  } cases[] = {
      {"no extractor", "", ""},
      {"an extractor that refuses",
       refusing,
       "the extractor server at " + refusing + " (TAMBERLOW_LLM_URL) gave no answer: it answered with HTTP status 500"},
      {"an extractor that trickles",
       trickling,
       "the extractor server at " + trickling + " (TAMBERLOW_LLM_URL) gave no answer: no whole answer in time for a "
       "turn's extraction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {{"HOME", tmp.path()}, {"TAMBERLOW_QUICK_EXTRACT_SEC", "3"}};
    if (!c.extractor.empty()) env["TAMBERLOW_LLM_URL"] = c.extractor;
    DaemonChild d(quick_daemon(env));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const Json reply = d.call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", turn},
                               {"transcript_path", path}});
    EXPECT_TRUE(reply["stats"].is_object()) << reply.dump();
    EXPECT_TRUE(d.wait_err("live turn NOT marked covered", 60.0)) << d.err();
    if (c.cause.empty()) {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_EQ(reply["extracted"], false) << reply.dump();
      EXPECT_TRUE(reply.value("note", "").starts_with("no extractor is configured")) << reply.dump();
      EXPECT_EQ(d.err().find("extraction FAILED"), std::string::npos) << d.err();
      continue;
    }
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], "extraction-failed") << reply.dump();
    const std::string hint = reply.value("hint", "");
    EXPECT_TRUE(hint.starts_with(c.cause)) << hint;
    EXPECT_NE(hint.find("stays backfillable"), std::string::npos) << hint;
    EXPECT_NE(hint.find(base::dump_compact(Json{{"op", "backfill"}, {"ws", ""}, {"root", project}, {"path", path}})),
              std::string::npos)
        << hint;
  }
}

// The bound is each window's, not the turn's: an extractor slower than the
// bound in all but quick enough for each window extracts a long turn
// whole; one that gives no answer within a window's bound leaves the
// windows not yet asked unasked, so a turn of many windows costs one
// bound, not one for each window.
TEST(ExtractEndToEnd, AWindowsBoundKeepsALongTurnWholeAndAStalledExtractorAskedOnce) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  std::string turn;
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    const std::string id = "t" + n;
    turn += lines::call(id, "Bash", {{"command", "make ship-billing-" + n}}) +
            lines::result(id, false, "build step " + n + ": " + std::string(900, 'x'));
  }
  const std::string path = tmp.write("session-1.jsonl", turn);
  const std::string script = tmp.write("script.json", R"([{"match": "", "reply": "[]"}])");
  struct Case {
    std::string name;
    std::map<std::string, std::string> server;
    bool ok;
  } cases[] = {
      {"slow but answering", {{"STANDIN_SCRIPT", script}, {"STANDIN_DELAY_MS", "1000"}}, true},
      {"trickling",
       {{"STANDIN_SCRIPT", script}, {"STANDIN_TRICKLE_MS", "1000"}, {"STANDIN_TRICKLE_PATHS", "/v1/chat/completions"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> server = c.server;
    const std::string log = tmp.file(c.name + ".log");
    server["STANDIN_REQUEST_LOG"] = log;
    const std::string url = standin_models::server_with(tmp, server);
    ASSERT_FALSE(url.empty());
    DaemonChild d(quick_daemon({{"HOME", tmp.path()},
                                {"TAMBERLOW_LLM_URL", url},
                                {"TAMBERLOW_EXTRACT_PARALLEL", "1"},
                                {"TAMBERLOW_QUICK_EXTRACT_SEC", "3"}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const Json reply = d.call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", turn}}, 120.0);
    int completions = 0;
    for (const Json& l : tamberlow::testing::read_json_lines(log)) completions += l["path"] == "/v1/chat/completions";
    if (c.ok) {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      // More windows than one bound's worth of a one-second extractor.
      EXPECT_GE(completions, 4) << reply.dump();
    } else {
      EXPECT_EQ(reply["error"], "extraction-failed") << reply.dump();
      EXPECT_EQ(completions, 1) << reply.dump();
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
