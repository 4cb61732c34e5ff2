// A memory folder the daemon may read but not write (a project bind-mounted
// read-only, as a review container or a read-only checkout has it) serves
// every read, and the prompt hook injects what it holds; a write is refused
// naming the file and the real cause, never advising to remove a lock file
// that is not the cause.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

// Works on its own copy of the request and sets the workspace and root in it, replacing any
// already there.
Json in_project(const std::string& root, Json req) {
  req["ws"] = "w1";
  req["root"] = root;
  return req;
}

// For each case, one daemon stores a fact while the folder can be written, and a second one then
// runs with the project mounted read-only. Reads, the prompt hook and a write go to the second,
// and the project's files must be the same at the end as before it started.
TEST(ReadOnlyFolder, EveryReadIsServedAndAWriteSaysTheFileSystemIsReadOnly) {
  struct Case {
    std::string name;
    bool lock_file;  // whether the memory folder holds its .lock
  };
  const std::vector<Case> cases = {{"with its lock file", true}, {"without a lock file", false}};
  const std::string& url = standin_models::server_url();
  const std::string fact = "The zorblax retry budget is configured in settings/zorblax.yaml under the retries key.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj"), home = tmp.file("home");
    ASSERT_TRUE(base::make_dirs(project));
    ASSERT_TRUE(base::make_dirs(home));
    std::string id;
    {
      // Lives only in this block, so it is gone before the project's files are recorded and the
      // read-only daemon starts.
      DaemonChild writer(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
      ASSERT_TRUE(writer.wait_embedder()) << writer.err();
      const Json stored = writer.call(in_project(project, {{"op", "remember"}, {"text", fact}}));
      ASSERT_TRUE(stored.contains("id")) << stored.dump() << writer.err();
      id = stored["id"].get<std::string>();
    }
    const std::string memory = entry_vault::project_memory_dir(project);
    if (!c.lock_file) {
      // The assert also shows that the writer did leave a lock file; without one, both cases would
      // test the same thing.
      ASSERT_TRUE(base::remove_file(memory + "/.lock"));
    }
    // Taken after the lock file is removed, so a .lock created again in the second case shows up
    // as a difference at the end.
    const std::map<std::string, std::string> before = tamberlow::testing::tree_of(project);

    DaemonOptions opts = real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}});
    opts.under = under_read_only_mount(project);
    if (opts.under.empty()) {
      // The skip leaves the whole test, later cases included; they need the same kind of mount.
      GTEST_SKIP() << "this machine allows no mount namespace for a read-only bind mount";
    }
    DaemonChild d(opts);
    ASSERT_TRUE(d.wait_embedder()) << d.err();

    // Asks again until the reply holds a block or an error. Stopping on an error too lets the next
    // check report it at once instead of waiting for a block that will not come.
    const Json retrieved = call_until(
        d, in_project(project, {{"op", "retrieve"}, {"query", "Where is the zorblax retry budget configured?"}}),
        [](const Json& r) { return r.contains("error") || r.contains("block"); });
    EXPECT_FALSE(retrieved.contains("error")) << retrieved.dump() << d.err();
    EXPECT_NE(retrieved.value("block", "").find("[m:" + id + "]"), std::string::npos) << retrieved.dump();
    const Json found = d.call(in_project(project, {{"op", "search"}, {"query", "zorblax retry budget"}}));
    EXPECT_FALSE(found.contains("error")) << found.dump();
    EXPECT_NE(found.dump().find(id), std::string::npos) << found.dump();
    const Json briefed = d.call(in_project(project, {{"op", "briefing"}}));
    EXPECT_FALSE(briefed.contains("error")) << briefed.dump();
    EXPECT_NE(briefed.dump().find(id), std::string::npos) << briefed.dump();

    base::SpawnOptions hook;
    hook.env = prompt_hook_env(d, project, home);
    const std::string payload = base::dump_spaced(
        Json{{"prompt", "Where is the zorblax retry budget configured?"}, {"cwd", project}});
    // Runs the real hook program with the prompt as JSON on its stdin, against the read-only
    // daemon. Its output must carry the stored entry's id.
    const base::RunResult r = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::minutes(2), hook, payload);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[m:" + id + "]"), std::string::npos) << "out: " << r.out << "\nerr: " << r.err
                                                                 << "\ndaemon: " << d.err();

    // The refusal has to name the memory folder and give the system's own words for the cause, and
    // must not tell the user to remove anything.
    const Json refused = d.call(in_project(project, {{"op", "remember"}, {"text", "The deploy runs on Fridays."}}));
    const std::string error = refused.value("error", "");
    EXPECT_NE(error.find(memory), std::string::npos) << refused.dump();
    EXPECT_NE(error.find("Read-only file system"), std::string::npos) << refused.dump();
    EXPECT_EQ(error.find("remove"), std::string::npos) << refused.dump();
    EXPECT_EQ(d.err().find("(it holds no data)"), std::string::npos) << d.err();
    // Neither the reads, nor the hook, nor the refused write may have added, changed or removed a
    // file.
    EXPECT_EQ(tamberlow::testing::tree_of(project), before);
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
