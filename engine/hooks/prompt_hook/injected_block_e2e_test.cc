// What an agent is shown of the memory through the real prompt hook and the
// real tool server's recall tool, asking a real daemon child: behind the
// event block and the digest, a long core and every pinned memory whole,
// and the uses the daemon records naming exactly the memories shown. The
// table of budgets is the retrieval's own test; this is the road an agent
// reads it by.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/hooks/recall_daemon/shown_block.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace tamberlow::prompt_hook {
namespace {

namespace rd = recall_daemon::testing;
using base::Json;

// Asks through `way` until the daemon answers with a block (on a loaded
// machine its model server may miss a health check, and it answers that
// the models are offline meanwhile, which the hook shows as nothing); then
// waits for the traces, which every later request does.
std::string answered(rd::DaemonChild& d, const std::function<std::string()>& way) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = way();
  while (text.empty() && rd::since(start) < 120.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = way();
  }
  EXPECT_FALSE(text.empty()) << d.err();
  EXPECT_TRUE(d.call({{"op", "ping"}}).is_object());
  return text;
}

TEST(InjectedBlock, TheHookAndTheRecallToolShowEveryPinnedMemoryWholeBehindTheEvidence) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project) && base::make_dirs(home));
  rd::PinnedProject memory(project);
  memory.set_core(rd::PinnedProject::long_core());

  const std::string& url = recall_daemon::standin_models::server_url();
  rd::DaemonChild d(rd::real_daemon(
      {{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_EVENT_RECALL", "1"}}));
  ASSERT_TRUE(d.wait_embedder(120.0)) << d.err();

  base::SpawnOptions opts;
  opts.env = rd::clean_env(test::daemon_hook_env(home, d.data_root(), d.sock(), project));
  // The block the hook prints under its header.
  auto hook = [&](const std::string& prompt) {
    const std::string payload = base::dump_spaced(Json{{"prompt", prompt}, {"cwd", project}});
    const base::RunResult r = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::milliseconds(120000), opts, payload);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.empty()) return std::string();
    const std::string_view header = kInjectHeader;
    EXPECT_TRUE(r.out.starts_with(header) && r.out.ends_with("\n")) << r.out;
    if (!r.out.starts_with(header) || !r.out.ends_with("\n")) return std::string();
    return r.out.substr(header.size(), r.out.size() - header.size() - 1);
  };
  // The recall tool's text without its cost line.
  const rd::ToolServerCalls tool(TOOL_SERVER_BIN, d, project);
  auto recall = [&](const std::string& context) {
    const Json res = tool.result("recall", {{"context", context}});
    if (res.value("isError", true)) return std::string();
    const std::string text = res["content"][0].value("text", "");
    const std::size_t footer = text.rfind("\n\u2014 ");
    EXPECT_NE(footer, std::string::npos) << text;
    return text.substr(0, footer);
  };

  for (const char* query : {rd::kCausalQuery, rd::kPlainQuery}) {
    SCOPED_TRACE(query);
    const bool causal = query == std::string_view(rd::kCausalQuery);
    const rd::Expected want{entry_vault::DEFAULT_BUDGET, causal, true};
    memory.check(want, [&] { return answered(d, [&] { return hook(query); }); });
    memory.check(want, [&] { return answered(d, [&] { return recall(query); }); });
  }
}

}  // namespace
}  // namespace tamberlow::prompt_hook
