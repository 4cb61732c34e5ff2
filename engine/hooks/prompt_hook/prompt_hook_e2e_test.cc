// The prompt hook end to end: the real hook program asks a real daemon
// child, which embeds through the stand-in model server over HTTP, and the
// entry written into the project's memory comes back on standard output.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace tamberlow::prompt_hook {
namespace {

namespace rd = recall_daemon::testing;
using base::Json;

TEST(PromptHookEndToEnd, EntrySharingWordsWithThePromptIsInjected) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));

  Json entry = entry_vault::new_entry("The flaky parser tests pass again once the fixture cache is cleared", "semantic");
  const std::string id = entry["id"].get<std::string>();
  ASSERT_TRUE(entry_vault::append_entry(
      entry_vault::jsonl_path(entry_vault::scope_dir(project, "", "project")), entry));

  const std::string& url = recall_daemon::standin_models::server_url();
  rd::DaemonChild d(rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  // The daemon's first look-up only checks the model server's health; wait
  // until it answers with a block so the hook's single try is a fair one.
  const Json warm = {{"op", "retrieve"}, {"root", project}, {"query", "parser tests fixture cache"}};
  const Json reply =
      rd::call_until(d, warm, [](const Json& r) { return !r.contains("error") && r.contains("block"); });
  ASSERT_FALSE(reply.contains("error")) << reply.dump() << "\n" << d.err();

  base::SpawnOptions opts;
  opts.env = rd::clean_env(test::daemon_hook_env(home, d.data_root(), d.sock(), project));
  const std::string payload = base::dump_spaced(
      Json{{"prompt", "Why do the parser tests fail until the fixture cache is cleared?"}, {"cwd", project}});
  const base::RunResult r = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::milliseconds(120000), opts, payload);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[m:" + id + "]"), std::string::npos) << "out: " << r.out << "\nerr: " << r.err
                                                               << "\ndaemon: " << d.err();
}

}  // namespace
}  // namespace tamberlow::prompt_hook
