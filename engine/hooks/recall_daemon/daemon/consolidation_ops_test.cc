// "consolidate" and "edit_core" end to end: a recall_daemon child whose
// models are the stand-in model server over HTTP, answering core-reflection
// and insight prompts from a script; and the quick daemon's consolidation
// loop over a root named in a request.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace store = entry_vault;

// The suite shares one daemon and one scripted model server, while gtest builds a new fixture, and
// so a new project_, for each test. Channel files therefore start out absent in every test, but
// the user memory under the daemon's data root carries over from one test to the next.
class ConsolidationOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new tamberlow::testing::TempDir();
    // The insight prompt holds "EXISTING FACTS:", so its rule comes first.
    const Json script = Json::array(
        {{{"match", "RECENT MEMORIES:"},
          {"reply", R"([{"text": "Frontend packages are managed with pnpm workspaces"},)"
                    R"( {"text": "Every lint target runs through make"}])"}},
         {{"match", "FACTS:"}, {"reply", "  The project builds with pnpm and lints with make.  "}}});
    const std::string url = standin_models::scripted_server(*models_, script);
    ASSERT_FALSE(url.empty()) << "the stand-in model server did not start";
    // One scripted server stands for the embedder, the reranker and the language model, so all
    // three variables hold the same address.
    daemon_ = new DaemonChild(
        real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_LLM_URL", url}}));
    ASSERT_TRUE(daemon_->wait_embedder()) << daemon_->err();
  }
  // The daemon goes first, while the server it calls is still up; the directory handed to that
  // server goes last.
  static void TearDownTestSuite() {
    delete daemon_;
    model_runtime::kill_spawned_llms();  // the scripted server
    delete models_;
  }
  // Tests write the log and core block here themselves before any request, so the folder must
  // already exist.
  void SetUp() override { ASSERT_TRUE(base::make_dirs(mem_dir())); }
  // The daemon is another process: a sanitizer report there fails no test by itself, so its error
  // output is searched.
  void TearDown() override { EXPECT_EQ(daemon_->err().find("Sanitizer"), std::string::npos) << daemon_->err(); }

  // Overwrites any root and workspace in the request, so that it reaches the channel mem_dir()
  // names. The scope is left to the caller.
  Json call(Json req) const {
    req["root"] = project_.path();
    req["ws"] = "w1";
    return daemon_->call(req, 60.0);
  }
  std::string mem_dir() const { return store::scope_dir(project_.path(), "w1", "channel"); }
  std::string file(std::string_view name) const { return base::read_file(mem_dir() + "/" + std::string(name)).value_or("<none>"); }

  static tamberlow::testing::TempDir* models_;
  static DaemonChild* daemon_;
  tamberlow::testing::TempDir project_;
};

tamberlow::testing::TempDir* ConsolidationOps::models_ = nullptr;
DaemonChild* ConsolidationOps::daemon_ = nullptr;

TEST_F(ConsolidationOps, AnEmptyChannelIsConsolidatedEveryTimeItIsAsked) {
  const std::string want =
      R"({"ok": true, "stats": {"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0, "code_stale": 0, )"
      R"("cmd_missing": 0, "insights": 0, "current": 0}})";
  EXPECT_EQ(base::dump_spaced(call({{"op", "consolidate"}})), want);
  // A full match, so the file holds one UTC time to the second, such as 2026-03-02T10:00:49+00:00,
  // and no newline after it.
  EXPECT_TRUE(base::Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)").full_match(file(".merged-at")))
      << file(".merged-at");
  EXPECT_EQ(base::dump_spaced(call({{"op", "consolidate"}})), want) << "forced: never skipped";
}

TEST_F(ConsolidationOps, SixEntriesGetACoreBlockAndTwoInsightsOnce) {
  const char* texts[] = {"The web client lives in apps/web",          "Database migrations run with alembic upgrade",
                         "Staging deploys happen every Thursday",     "The API is documented in docs/openapi.yaml",
                         "Feature flags are read from LaunchDarkly", "Logs ship to Loki through promtail"};
  // Appended straight to the log, so the daemon has to find the entries on disk.
  for (const char* t : texts) ASSERT_TRUE(store::append_entry(store::jsonl_path(mem_dir()), store::new_entry(t, "semantic")));

  const Json first = call({{"op", "consolidate"}});
  ASSERT_EQ(first["ok"], true) << first.dump() << daemon_->err();
  // The scripted insight reply lists two facts, hence 2; "current" below stays at 6, without them.
  EXPECT_EQ(first["stats"]["insights"], 2) << first.dump();
  EXPECT_EQ(first["stats"]["current"], 6);
  EXPECT_EQ(first["stats"]["merged"], 0);
  // The scripted reply has two spaces at each end: the block is stored trimmed, with one newline
  // added.
  EXPECT_EQ(file("core.md"), "The project builds with pnpm and lints with make.\n");
  EXPECT_EQ(file(".reflected"), "6");
  // The script would offer the same two facts again, so 0 shows that a repeated pass adds nothing.
  EXPECT_EQ(call({{"op", "consolidate"}})["stats"]["insights"], 0);
}

TEST_F(ConsolidationOps, EditCoreWritesTheGivenTextExactlyAndRefusesWhatIsNotText) {
  const std::string user_core = store::core_path(daemon_->data_root() + "/memory/user");
  // Despite the name this is the block of channel "w1", since mem_dir() is the channel's folder.
  const std::string project_core = store::core_path(mem_dir());
  ASSERT_TRUE(base::atomic_write(project_core, "project block\n"));

  EXPECT_EQ(call({{"op", "edit_core"}, {"scope", "user"}, {"text", "Always run make lint."}}), Json({{"ok", true}}));
  // Stored byte for byte: no newline is added, unlike the block a consolidation writes.
  EXPECT_EQ(base::read_file(user_core), "Always run make lint.");
  EXPECT_EQ(base::read_file(project_core), "project block\n");

  // Replacing the file by a rename would change its inode even with equal bytes, so the inode
  // shows a rewrite that comparing texts would miss.
  struct stat before {};
  ASSERT_EQ(::stat(user_core.c_str(), &before), 0);
  // An explicit null is refused as a wrong type; a request with no "text" key gets a different
  // error, checked below.
  for (const Json& bad : {Json(nullptr), Json(42), Json::array({"a"})}) {
    const Json reply = call({{"op", "edit_core"}, {"scope", "user"}, {"text", bad}});
    EXPECT_EQ(reply, Json({{"error", "text must be text, not " + base::value_text(bad)}})) << reply.dump();
  }
  struct stat after {};
  ASSERT_EQ(::stat(user_core.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(base::read_file(user_core), "Always run make lint.");

  EXPECT_EQ(call({{"op", "edit_core"}, {"scope", "user"}, {"text", ""}}), Json({{"ok", true}}));
  // The emptied file must still exist: a failed read gives no value, which would not equal "".
  EXPECT_EQ(base::read_file(user_core), "");
  // Without a text nothing is written: only an explicit empty one clears.
  EXPECT_EQ(call({{"op", "edit_core"}}), Json({{"error", std::string(EDIT_CORE_NO_TEXT)}}));
  EXPECT_EQ(base::read_file(project_core), "project block\n");
  EXPECT_EQ(call({{"op", "edit_core"}, {"text", ""}}), Json({{"ok", true}}));  // the channel's block, emptied
  EXPECT_EQ(base::read_file(project_core), "");
}

TEST(ConsolidationLoop, ARootNamedInAPingIsConsolidatedByTheLoop) {
  tamberlow::testing::TempDir project;
  Json old = store::new_entry("an entry nobody used for two months", "semantic");
  // Both dates go back 60 days, so the entry is old enough for the pass to count it under
  // "decayed".
  old["valid_from"] = old["created_at"] = scoring::_iso_days_ago(scoring::_now_dt(), 60);
  ASSERT_TRUE(store::append_entry(store::jsonl_path(store::dir_for_ref(project.path(), "project")), old));

  DaemonChild d(quick_daemon());  // a pass every 0.3 s
  ASSERT_TRUE(d.wait_listening()) << d.err();
  // The ping is the only request that names this project, and no "consolidate" is sent: the pass
  // must come from the loop.
  EXPECT_EQ(d.call({{"op", "ping"}, {"root", project.path()}})["ok"], true);
  EXPECT_TRUE(d.wait_err("tamberlow-memory: consolidated {'scopes': 1, 'merged': 0, 'pruned': 0, 'reinforced': 0, "
                         "'decayed': 1, 'insights': 0}\n",
                         10.0))
      << d.err();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
