// What a new user meets first, through the real daemon: the daemon as
// `bash scripts/run` starts it on a machine without models, and the memory
// folder it makes in a project.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace store = entry_vault;

// The stand-in model server embeds and reranks; nothing it could make up is
// ever kept as a memory or given as an answer.
TEST(DefaultSetUp, TheStandInFindsMemoriesButNeverWritesOrAnswers) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  const std::string mem_dir = store::scope_dir(project, "", "channel");
  const char* texts[] = {"The web client lives in apps/web", "Database migrations run with alembic upgrade",
                         "Staging deploys happen every Thursday", "The API is documented in docs/openapi.yaml",
                         "Feature flags are read from a flags.yaml file", "Logs ship to Loki through promtail"};
  for (const char* t : texts) ASSERT_TRUE(store::append_entry(store::jsonl_path(mem_dir), store::new_entry(t, "semantic")));

  DaemonOptions o;
  o.bin = "/bin/bash";
  // The script's socket is memory.sock in the data root: the child's own.
  o.args = std::vector<std::string>{START_DAEMON_SCRIPT, BUILD_DIR};
  o.env = {{"HOME", tmp.file("home")}};
  DaemonChild d(o);
  ASSERT_TRUE(d.wait_listening()) << d.err();
  EXPECT_NE(d.err().find("using the stand-in model server for embedding and reranking"), std::string::npos) << d.err();

  const Json ping = call_until(d, {{"op", "ping"}}, [](const Json& r) { return r.value("embedder", false); });
  ASSERT_EQ(ping["embedder"], true) << ping.dump() << d.err();
  EXPECT_EQ(ping["status"]["extractor"], false) << ping.dump();

  auto call = [&](Json req) {
    req["ws"] = "";
    req["root"] = project;
    return d.call(req, 60.0);
  };
  const std::string core = "Run make lint before every commit.";
  ASSERT_EQ(call({{"op", "edit_core"}, {"text", core}}), Json({{"ok", true}}));

  // A turn and a consolidation pass: with an extractor these would load it
  // and let it rewrite the core block.
  const Json extracted =
      call({{"op", "extract"},
            {"transcript", "user: where do the migrations live?\nassistant: They run with alembic upgrade head; "
                           "the scripts are in db/migrations and staging deploys every Thursday.\n"},
            {"goal", "find the migrations"}});
  EXPECT_EQ(extracted["ok"], true) << extracted.dump();
  EXPECT_EQ(extracted["stats"].value("added", 0), 0) << extracted.dump();
  EXPECT_EQ(call({{"op", "consolidate"}})["ok"], true);
  EXPECT_EQ(base::read_file(store::core_path(mem_dir)), core);
  EXPECT_EQ(store::current_entries(store::load_entries(store::jsonl_path(mem_dir))).size(), std::size(texts));

  const Json answer = call({{"op", "ask"}, {"question", "how do the database migrations run?"}});
  EXPECT_EQ(answer["error"], "reader-model-missing") << answer.dump();
  EXPECT_TRUE(base::starts_with(answer.value("hint", ""), "no reader model at ")) << answer.dump();

  // Word overlap still finds what was written.
  const Json found = call({{"op", "retrieve"}, {"query", "how do database migrations run"}});
  EXPECT_NE(found.dump().find("alembic upgrade"), std::string::npos) << found.dump();

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(20.0), 0) << d.err();
}

// The socket path given to the script wins over TAMBERLOW_MEMORY_SOCK, which
// the daemon itself would prefer to its argument.
TEST(DefaultSetUp, TheScriptsSocketArgumentWinsOverTheVariable) {
  tamberlow::testing::TempDir tmp;
  const std::string given = tmp.file("given.sock");
  DaemonOptions o;
  o.bin = "/bin/bash";
  o.args = std::vector<std::string>{START_DAEMON_SCRIPT, BUILD_DIR, given};
  o.env = {{"HOME", tmp.file("home")}, {"TAMBERLOW_MEMORY_SOCK", tmp.file("variable.sock")}};
  DaemonChild d(o);
  ASSERT_TRUE(d.wait_listening()) << d.err();
  EXPECT_NE(d.err().find("tamberlow-memory: listening on " + given + "\n"), std::string::npos) << d.err();
  EXPECT_EQ(socket_shim::call(given, Json{{"op", "ping"}}, 10.0)["ok"], true);
  EXPECT_FALSE(base::file_exists(tmp.file("variable.sock")));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The memory folder holds every command and edit text an agent ran: only its
// user may read it, and git leaves it out without the project's .gitignore
// being touched. A folder an older version made gets the same on the next
// write.
TEST(MemoryFolder, IsPrivateAndIgnoredByGit) {
  namespace fs = std::filesystem;
  for (bool made_before : {false, true}) {
    SCOPED_TRACE(made_before ? "made before" : "new");
    tamberlow::testing::GitRepo repo;
    repo.write("src/app.py", "print('hi')\n");
    repo.commit("start");
    const std::string state = repo.root() + "/.tamberlow";
    const std::string old_file = state + "/memory/notes.txt";
    if (made_before) {
      fs::create_directories(state + "/memory");
      std::ofstream(old_file) << "an older version's file\n";
      // Open to every user, as a loose umask or a shared checkout leaves it.
      for (const std::string& p : {state, state + "/memory"}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(old_file.c_str(), 0666), 0);
    }

    DaemonChild d;
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const Json stored = d.call({{"op", "remember"}, {"ws", ""}, {"root", repo.root()},
                                {"text", "The web client lives in apps/web"}});
    ASSERT_EQ(stored.value("ok", false), true) << stored.dump() << d.err();
    namespace lines = event_journal::test_lines;
    const Json ledger = d.call({{"op", "ingest_events"}, {"ws", ""}, {"root", repo.root()},
                                {"transcript", lines::call("toolu_01", "Bash", {{"command", "make"}}) +
                                                   lines::result("toolu_01")}});
    EXPECT_EQ(ledger["events"], 1) << ledger.dump();

    EXPECT_EQ(base::read_file(state + "/.gitignore"), "*\n");
    int files = 0;
    EXPECT_EQ(mode_of(state), 0700u);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(state)) {
      SCOPED_TRACE(e.path().string());
      if (e.is_directory()) {
        EXPECT_EQ(mode_of(e.path()), 0700u);
      } else if (e.is_regular_file()) {
        EXPECT_EQ(mode_of(e.path()), 0600u);
        ++files;
      }
    }
    EXPECT_GE(files, made_before ? 4 : 3);  // the ignore file, the entries, the ledger, the old file
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_FALSE(base::file_exists(repo.root() + "/.gitignore"));
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
