// The capture hook end to end: the real hook program reads a host transcript
// and hands the new turn to a real daemon child, whose event ledger then
// holds the turn's tool call.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tamberlow::transcript_hook {
namespace {

namespace rd = recall_daemon::testing;
namespace lines = event_journal::test_lines;
using base::Json;

TEST(TranscriptHookEndToEnd, ATurnWithAToolCallReachesTheProjectLedger) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));
  const std::string transcript = tmp.write(
      "session-1.jsonl",
      R"({"type": "user", "message": {"role": "user", "content": "run the parser tests"}})" "\n" +
          lines::call("toolu_77", "Bash", {{"command", "pytest -q tests/test_parser.py"}}) +
          lines::result("toolu_77", true, "1 failed"));

  // No model server: the turn still reaches the ledger before extraction.
  rd::DaemonChild d(rd::real_daemon({{"HOME", home}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  base::SpawnOptions opts;
  opts.env = rd::clean_env({{"HOME", home},
                            {"TAMBERLOW_DATA_DIR", d.data_root()},
                            {"TAMBERLOW_MEMORY_SOCK", d.sock()},
                            {"CLAUDE_PROJECT_DIR", project}});
  const std::string payload = base::dump_spaced(Json{{"transcript_path", transcript}, {"cwd", project}});
  const base::RunResult r = base::run_capture({TRANSCRIPT_HOOK_BIN}, std::chrono::milliseconds(20000), opts, payload);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The hook does not wait for the daemon; the ledger fills shortly after.
  const std::string ledger = event_journal::ledger_path(entry_vault::scope_dir(project, "", "channel"));
  std::vector<Json> events;
  for (int i = 0; i < 200 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    events = tamberlow::testing::read_json_lines(ledger);
  }
  ASSERT_EQ(events.size(), 1u) << d.err();
  EXPECT_EQ(events[0]["tid"], "toolu_77");
  EXPECT_EQ(events[0]["ev"], "test_run");
  EXPECT_EQ(events[0]["ok"], false);
}

}  // namespace
}  // namespace tamberlow::transcript_hook
