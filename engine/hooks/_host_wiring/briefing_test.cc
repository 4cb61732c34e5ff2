#include "engine/base/files.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/hooks/_host_wiring/test_support.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"

#include <gtest/gtest.h>

namespace tamberlow::host_wiring::test {
namespace {

using Str = std::string;
using Fake = prompt_hook::test::FakeDaemon;

// The header belongs to the block but not to the reply, so rows give the bare body and this adds
// the rest.
Str block_of(const Str& body) { return B + "\n" + Str(BRIEFING_HEADER) + body + "\n" + E; }

class BriefingTest : public WiringTest {
 protected:
  const Str root = tmp.file("project");
  const Str agents = root + "/AGENTS.md";
};

TEST_F(BriefingTest, RepliesAndWhatTheFileGets) {
  const Str user = "# My project\n";
  const Str old = user + "\n" + block_of("old briefing") + "\n";
  struct Row {
    const char* name;
    Str reply;
    bool result;
    Str body;  // "" : the file keeps the old block
  };
  // Rows with result false leave body empty, which makes the loop expect the old block. The last
  // row sends 4000001 spaces and no newline, so no first line is ever completed.
  const std::vector<Row> rows = {
      {"block", "{\"block\": \"  - uses pytest\\n\\n\", \"n\": 1}\n", true, "- uses pytest"},
      {"empty block, text", "{\"block\": \"\", \"text\": \"from text\"}\n", true, "from text"},
      {"briefing key", "{\"block\": null, \"briefing\": \"from briefing\"}\n", true, "from briefing"},
      {"object with its own block", "{\"block\": {\"block\": \"inner\", \"text\": \"no\"}}\n", true, "inner"},
      {"object with text", "{\"block\": {\"text\": \"inner text\"}}\n", true, "inner text"},
      {"only the first line counts", "{\"block\": \"one\"}\n{\"block\": \"two\"}\n", true, "one"},
      {"white space only", "{\"block\": \" \\n\\t \"}\n", false, ""},
      {"disabled gate", "{\"error\": \"memory-disabled\", \"paused\": true, \"block\": \"\", \"entries\": []}\n", false,
       ""},
      {"an error", "{\"error\": \"unknown op: briefing\"}\n", false, ""},
      {"empty object", "{}\n", false, ""},
      {"not an object", "[\"block\"]\n", false, ""},
      {"not JSON", "<html>\n", false, ""},
      {"no newline within the cap", Str(4000001, ' '), false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Written anew for each row, since the row before may have replaced the block.
    ASSERT_TRUE(base::atomic_write(agents, old));
    Fake fake(sock(), r.reply);
    EXPECT_EQ(refresh_inject("codex", root), r.result);
    // The user's own text above the block must survive in both outcomes.
    EXPECT_EQ(*slurp(agents), r.body.empty() ? old : user + "\n" + block_of(r.body) + "\n");
    ASSERT_EQ(fake.requests().size(), 1u);
    // Compared as text, so the order of the keys and the spacing are checked as well.
    EXPECT_EQ(fake.requests()[0],
              "{\"op\": \"briefing\", \"ws\": \"codex\", \"root\": \"" + root + "\", \"agent\": \"codex\"}\n");
  }
}

TEST_F(BriefingTest, WhenTheDaemonIsNotAsked) {
  // Not an agent with an injection file.
  {
    Fake fake(sock(), "{\"block\": \"b\"}\n");
    EXPECT_FALSE(refresh_inject("claude", root));
    // The agent is turned down before the socket is touched, although a daemon is listening.
    EXPECT_EQ(fake.connections(), 0);
    EXPECT_EQ(_inject_paths("claude", root), std::nullopt);
    EXPECT_EQ(_inject_paths("codex", root), root + "/AGENTS.md");
  }
  // No socket file: nothing, not even a connection attempt.
  ASSERT_TRUE(base::atomic_write(agents, "mine\n\n" + block_of("kept") + "\n"));
  EXPECT_FALSE(refresh_inject("codex", root));
  EXPECT_EQ(_server_call(root, Json{{"op", "ping"}}), std::nullopt);
  EXPECT_EQ(*slurp(agents), "mine\n\n" + block_of("kept") + "\n");

  // Injection off: the block goes, with no daemon at all.
  set_flag("codex", "inject", "OFF\n");
  // The flag was stored as "OFF" with a newline and still has to count as off.
  EXPECT_TRUE(refresh_inject("codex", root));
  // The blank line that set the block apart goes with it.
  EXPECT_EQ(*slurp(agents), "mine\n");
}

TEST_F(BriefingTest, ASilentDaemonIsNoAnswer) {
  Fake fake(sock(), "", Fake::Mode::kSilent);
  // The 0.3 second limit is what ends this call, as the daemon sends nothing.
  EXPECT_EQ(_server_call(root, Json{{"op", "briefing"}}, 0.3), std::nullopt);
  // A second socket path is needed because the silent daemon still holds the first one.
  Fake closing(tmp.file("other.sock"), "", Fake::Mode::kCloseAtOnce);
  env.set("TAMBERLOW_MEMORY_SOCK", tmp.file("other.sock"));
  EXPECT_EQ(_server_call(root, Json{{"op", "briefing"}}, 0.3), std::nullopt);
}

TEST_F(BriefingTest, SyncRefreshesForEveryAgentItKnows) {
  Fake fake(sock(), "{\"block\": \"fresh\"}\n");
  // For "claude" the ingest is skipped and there is no file to refresh, hence 0 and no connection.
  EXPECT_EQ(sync("claude", root), 0);
  EXPECT_EQ(fake.connections(), 0);
  // Capture off still refreshes.
  set_flag("codex", "capture", "off");
  EXPECT_EQ(sync("codex", root), 0);
  // No file existed before, so the block stands alone with no blank line ahead of it.
  EXPECT_EQ(*slurp(agents), block_of("fresh") + "\n");
}

}  // namespace
}  // namespace tamberlow::host_wiring::test
