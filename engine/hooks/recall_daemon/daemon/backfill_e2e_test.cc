// A past session end to end: a Claude Code transcript in a temporary home is
// backfilled by a real daemon child whose extractor is the stand-in model
// server (slowed down so that the progress can be watched), and a second
// backfill of the same transcript does nothing.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;

std::string jl(const Json& v) { return base::dump_compact(v) + "\n"; }

std::string said(const std::string& role, const std::string& marker) {
  std::string text = marker + " " + std::string(2990, 'w');
  return jl({{"type", role}, {"timestamp", "2025-06-01T10:00:00Z"}, {"message", {{"role", role}, {"content", text}}}});
}

std::string two_facts(const std::string& a, const std::string& b) {
  return "[{\"text\": \"" + a + "\", \"type\": \"semantic\"}, {\"text\": \"" + b + "\", \"type\": \"procedural\"}]";
}

// Waits for the backfill worker to finish; the "sessions" replies seen.
std::vector<Json> watch(const DaemonChild& d, const Json& req) {
  std::vector<Json> seen;
  for (int i = 0; i < 1200; ++i) {
    Json r = d.call(req);
    seen.push_back(r);
    if (r["job"]["running"].is_null() && r["job"]["queue"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

TEST(BackfillEndToEnd, APastTranscriptBecomesMemoriesOnceThroughTheSocket) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));

  // Three chunks (four, four and two messages of 3000 characters) and two
  // tool calls.
  std::string text;
  for (int i = 0; i < 4; ++i) text += said(i % 2 ? "assistant" : "user", "alpha");
  text += lines::call("toolu_a", "Bash", {{"command", "pytest -q"}}) + lines::result("toolu_a");
  for (int i = 0; i < 4; ++i) text += said("user", "beta");
  text += lines::call("toolu_b", "Edit", {{"file_path", project + "/src/io.py"}, {"old_string", "a"},
                                          {"new_string", "b"}}) +
          lines::result("toolu_b");
  for (int i = 0; i < 2; ++i) text += said("assistant", "gamma");
  const std::string transcript = home + "/.claude/projects/p/6f0c1d2e-past-session.jsonl";
  ASSERT_TRUE(base::make_dirs(home + "/.claude/projects/p"));
  ASSERT_TRUE(base::atomic_write(transcript, text));
  const std::int64_t size = static_cast<std::int64_t>(text.size());

  tamberlow::testing::EnvGuard env;
  env.set("STANDIN_DELAY_MS", "150");
  const Json script = Json::array(
      {{{"match", "alpha"}, {"reply", two_facts("The alpha service listens on port 7001.", "Start alpha with make run-alpha.")}},
       {{"match", "beta"}, {"reply", two_facts("The beta job runs nightly at 02:00.", "Rerun beta with make beta.")}},
       {{"match", "gamma"}, {"reply", two_facts("The gamma cache lives in /var/gamma.", "Clear gamma with make clean.")}},
       {{"match", "TRANSCRIPT:"}, {"reply", "[]"}}});
  const std::string url = standin_models::scripted_server(tmp, script, "\n", /*record_last=*/true);
  env.unset("STANDIN_DELAY_MS");
  ASSERT_FALSE(url.empty()) << "the stand-in model server did not start";

  // Embeddings and reranks from a server of their own, so the extractor's
  // request log shows completions only.
  const std::string& models = standin_models::server_url();
  DaemonChild d(real_daemon({{"HOME", home},
                             {"TAMBERLOW_LLM_URL", url},
                             {"TAMBERLOW_EMBED_URL", models},
                             {"TAMBERLOW_RERANK_URL", models}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  const Json sessions_req = {{"op", "sessions"}, {"ws", ""}, {"root", project}};
  const Json backfill_req = {{"op", "backfill"}, {"ws", ""}, {"root", project}, {"path", transcript}};
  Json reply = d.call(backfill_req);
  ASSERT_EQ(reply["ok"], true) << reply.dump() << "\n" << d.err();
  ASSERT_TRUE(reply["job"].is_object());

  std::vector<Json> seen = watch(d, sessions_req);
  const std::string sid = "6f0c1d2e-past-session";
  std::int64_t last_covered = -1;
  bool saw_running = false;
  for (const Json& r : seen) {
    if (r["job"]["running"] != sid || !r["job"].contains("covered_bytes")) continue;
    saw_running = true;
    const std::int64_t c = r["job"]["covered_bytes"];
    EXPECT_GE(c, last_covered);
    last_covered = c;
  }
  EXPECT_TRUE(saw_running) << seen.back().dump();
  // A reply reads the ledger before the job's state, so the reply that first
  // shows the job ended may still hold an earlier record: ask once more.
  const Json done = d.call(sessions_req);
  EXPECT_EQ(done["job"]["running"], nullptr) << done.dump() << "\n" << d.err();
  EXPECT_EQ(done["job"]["error"], nullptr);
  EXPECT_EQ(done["job"]["covered_bytes"], size);
  EXPECT_EQ(done["sessions"][sid]["covered_bytes"], size) << done.dump();
  EXPECT_EQ(done["sessions"][sid]["total_bytes"], size);
  EXPECT_EQ(done["sessions"][sid]["path"], "~/.claude/projects/p/6f0c1d2e-past-session.jsonl");

  const std::string dir = entry_vault::scope_dir(project, "", "channel");
  std::vector<Json> entries = tamberlow::testing::read_json_lines(entry_vault::jsonl_path(dir));
  EXPECT_EQ(entries.size(), 6u);
  for (const Json& e : entries) {
    EXPECT_EQ(e["provenance"]["source"], "backfill");
    EXPECT_EQ(e["provenance"]["session"], sid);
  }
  std::vector<Json> events = tamberlow::testing::read_json_lines(event_journal::ledger_path(dir));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["tid"], "toolu_a");
  EXPECT_EQ(events[1]["tid"], "toolu_b");
  const std::vector<Json> records = tamberlow::testing::read_json_lines(history_sweep::_sessions_ledger_path(dir));
  ASSERT_EQ(records.size(), 4u);  // three chunks and the end
  for (const Json& r : records) EXPECT_EQ(r["src"], "backfill");

  // Again: nothing left to do.
  base::remove_file(tmp.file("last.json"));
  ASSERT_EQ(d.call(backfill_req)["ok"], true);
  Json again = watch(d, sessions_req).back();
  EXPECT_EQ(again["job"]["error"], nullptr);
  EXPECT_EQ(again["sessions"][sid]["covered_bytes"], size);
  EXPECT_EQ(tamberlow::testing::read_json_lines(history_sweep::_sessions_ledger_path(dir)).size(), records.size());
  EXPECT_EQ(tamberlow::testing::read_json_lines(entry_vault::jsonl_path(dir)).size(), entries.size());
  EXPECT_FALSE(base::file_exists(tmp.file("last.json")));  // no completion was asked for
  model_runtime::kill_spawned_llms();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
