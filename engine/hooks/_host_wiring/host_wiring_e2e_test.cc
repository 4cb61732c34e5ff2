// A Codex session reaches the project's memory through a real daemon child
// whose models are the stand-in model server, and the project's briefing
// comes back into AGENTS.md.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/test_support.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tamberlow::host_wiring::test {
namespace {

namespace rd = recall_daemon::testing;
using Str = std::string;

class HostWiringEndToEnd : public WiringTest {};

// The steps build on one another: wire registers the host, the first sync hands over the session
// log, the entries must then be on disk, and a second sync must find nothing new before the
// briefing is read.
TEST_F(HostWiringEndToEnd, ACodexSessionIsCapturedAndBriefed) {
  const Str project = this->project();
  // The model server answers with these two facts, so the entry count and the briefing phrases
  // checked further down follow from this text and have to change with it.
  const Str facts =
      R"([{"text": "The billing service rounds invoice totals half-up to two decimals in src/billing/round.py.", "type": "semantic"},)"
      R"( {"text": "Billing tests run with make test-billing from the project root.", "type": "procedural"}])";
  const Str url = recall_daemon::standin_models::scripted_server(tmp, Json::array({{{"match", "TRANSCRIPT:"}, {"reply", facts}}}));
  ASSERT_FALSE(url.empty()) << "the stand-in model server did not start";
  rd::DaemonChild d(rd::real_daemon(
      {{"HOME", home()}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_LLM_URL", url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  // SetUp pointed this variable at a path with no socket behind it. It has to name the child's
  // socket before wire and sync run in this process.
  env.set("TAMBERLOW_MEMORY_SOCK", d.sock());

  // The cwd of the first record is the project folder, the same one that sync and scope_dir are
  // given below.
  const Str session =
      line({{"type", "session_meta"}, {"payload", {{"id", "s1"}, {"cwd", project}}}}) +
      line({{"type", "event_msg"},
            {"payload", {{"type", "user_message"}, {"message", "make invoice rounding half-up and keep the billing tests green"}}}}) +
      line({{"type", "response_item"},
            {"payload",
             {{"type", "function_call"}, {"name", "shell"}, {"arguments", R"({"command": ["make", "test-billing"]})"}}}}) +
      line({{"type", "response_item"},
            {"payload",
             {{"type", "message"},
              {"role", "assistant"},
              {"content", Json::array({{{"type", "output_text"},
                                        {"text", "Rounding in src/billing/round.py is now half-up to two decimals; "
                                                 "make test-billing passes."}}})}}}});
  const Str log = home() + "/.codex/sessions/2026/12/13/rollout-2026-12-13T09-00-00-s1.jsonl";
  ASSERT_TRUE(base::atomic_write(log, session));

  // wire refreshes the briefing of the working directory, so the test has to stand in the project
  // before calling it.
  InDir in(project);
  const std::vector<Str> msgs = wire("codex", "/opt/tm/bin/tamberlow-memory", {"mcp"});
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_NE(slurp(home() + "/.codex/config.toml")->find("notify = [\"/opt/tm/bin/tamberlow-memory\", \"codex-notify\"]"),
            Str::npos);

  EXPECT_EQ(sync("codex", project), 1);
  const Str entries_file = entry_vault::jsonl_path(entry_vault::scope_dir(project, "codex", "channel"));
  std::vector<Json> entries;
  // Entries can appear after sync has returned, so their file is polled with a time limit. Polling
  // stops at two or more, and the exact count is left to the assertion, which also fails on a
  // third entry.
  tamberlow::testing::wait_until([&] {
    entries = tamberlow::testing::read_json_lines(entries_file);
    return entries.size() >= 2;
  }, 60.0);
  ASSERT_EQ(entries.size(), 2u) << d.err();
  EXPECT_EQ(entries[0]["provenance"]["channel"], "codex") << entries[0].dump();

  EXPECT_EQ(sync("codex", project), 0);
  const Json cursors = *base::parse_json(*slurp(_codex_cursors_path()));
  // The cursor stands at the full byte size of the log, which is why the second sync returns 0.
  EXPECT_EQ(cursors, Json({{log, static_cast<long long>(session.size())}}));

  // A missing file becomes an empty text here, so it shows up as failed expectations below.
  const Str agents = slurp(project + "/AGENTS.md").value_or("");
  EXPECT_NE(agents.find(Str(BRIEFING_HEADER)), Str::npos) << agents;
  EXPECT_NE(agents.find("half-up to two decimals"), Str::npos) << agents;
  EXPECT_NE(agents.find("make test-billing"), Str::npos) << agents;
  model_runtime::kill_spawned_llms();
}

}  // namespace
}  // namespace tamberlow::host_wiring::test
