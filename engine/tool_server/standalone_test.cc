// The standalone start: probing, the spawn lock, how the daemon is started
// and what it gets. The daemon here is a stand-in program that records how
// it was started and then serves pings.
#include "engine/tool_server/program_test_support.h"
#include "engine/tool_server/standalone.h"

#include "engine/base/files.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"
#include "engine/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace tamberlow::tool_server::test {
namespace {

namespace fs = std::filesystem;
using prompt_hook::test::FakeDaemon;

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

class StandaloneStart : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    vars["TAMBERLOW_STANDALONE"] = "1";
  }
  std::string lock() const { return sock + ".spawnlock"; }
};

TEST_F(StandaloneStart, ProbeNeedsAByteBack) {
  EXPECT_FALSE(_answers(sock)) << "no socket file";
  fs::create_directories(fs::path(sock).parent_path());
  const struct {
    const char* what;
    FakeDaemon::Mode mode;
    bool answers;
  } cases[] = {
      {"closes at once", FakeDaemon::Mode::kCloseAtOnce, false},
      {"reads and closes", FakeDaemon::Mode::kCloseAfterRead, false},
      {"reads and stays silent past the probe time-out", FakeDaemon::Mode::kSilent, false},
      {"answers", FakeDaemon::Mode::kReply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon daemon(sock, "{\"ok\": true}\n", c.mode);
    EXPECT_EQ(_answers(sock), c.answers);
    EXPECT_EQ(daemon.connections(), 1);
    if (c.mode != FakeDaemon::Mode::kCloseAtOnce) {
      EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"{\"op\":\"ping\"}\n"}));
    }
  }
}

TEST_F(StandaloneStart, CommandPrefersTheLauncher) {
  Install install;
  const std::string s = "/run/x.sock";
  EXPECT_EQ(daemon_command(install.folder(), s), (std::vector<std::string>{install.hook("recall_daemon"), s}))
      << "the daemon's path is taken without a test";
  install.add_fake_daemon("daemon_launcher");
  EXPECT_EQ(daemon_command(install.folder(), s), (std::vector<std::string>{install.hook("daemon_launcher"), s}));
}

TEST_F(StandaloneStart, EnvironmentCarriesOnlyTheReadyModels) {
  const weights_download::ModelPaths models = {
      {"embed", "/m/embed.gguf"}, {"reranker", std::nullopt}, {"extractor", "/m/x.gguf"}};
  EXPECT_EQ(daemon_env("/s.sock", models), (std::map<std::string, std::string>{
                                               {"TAMBERLOW_MEMORY_SOCK", "/s.sock"},
                                               {"TAMBERLOW_NO_PARENT_WATCH", "1"},
                                               {"TAMBERLOW_EMBED_GGUF", "/m/embed.gguf"},
                                               {"TAMBERLOW_EXTRACTOR_GGUF", "/m/x.gguf"},
                                           }));
  EXPECT_EQ(daemon_env("/s.sock", {{"embed", ""}}).size(), 2u) << "an empty path is no model";
}

TEST_F(StandaloneStart, AnsweringDaemonMeansNoLockAndNoChild) {
  Install install;
  install.add_fake_daemon("recall_daemon");
  fs::create_directories(fs::path(sock).parent_path());
  FakeDaemon daemon(sock, "{\"ok\": true}\n");
  const auto r = run(request(1, "tools/list"), install.program());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(replies(r.out).size(), 1u);
  EXPECT_FALSE(exists(lock()));
  EXPECT_TRUE(daemon_records().empty());
}

// The full start through the program: a socket left by a dead daemon, two
// of three model files ready and one model variable of our own.
TEST_F(StandaloneStart, StartsTheDaemonDetached) {
  Install install;
  install.add_fake_daemon("recall_daemon");
  make_stale_socket(sock);
  const std::string embed = put_model("embed");
  const std::string extractor = put_model("extractor");
  vars["TAMBERLOW_RERANK_GGUF"] = "/ours/rerank.gguf";

  const auto r = run(request(1, "tools/list"), install.program(), dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(replies(r.out).size(), 1u) << "serves after the start";

  const auto recs = wait_for_records(1);
  ASSERT_EQ(recs.size(), 1u);
  const Json& rec = recs[0];
  EXPECT_EQ(rec["argv"], Json::array({install.hook("recall_daemon"), sock}));
  EXPECT_EQ(rec["env"], Json({{"TAMBERLOW_MEMORY_SOCK", sock},
                              {"TAMBERLOW_NO_PARENT_WATCH", "1"},
                              {"TAMBERLOW_EMBED_GGUF", embed},
                              {"TAMBERLOW_RERANK_GGUF", "/ours/rerank.gguf"},
                              {"TAMBERLOW_EXTRACTOR_GGUF", extractor}}));
  EXPECT_TRUE(rec["session_leader"].get<bool>());
  EXPECT_EQ(rec["cwd"], dir.path());
  // Nothing of ours: standard input on the null device, its output and
  // errors in its log in the data root, and no other descriptor, the lock
  // least of all.
  const std::string log = dir.file("data/daemon.log");
  EXPECT_EQ(rec["fds"], Json({{"0", "/dev/null"}, {"1", log}, {"2", log}}));

  // The lock ended with the start although the daemon still runs.
  const pid_t pid = rec["pid"].get<pid_t>();
  EXPECT_EQ(::kill(pid, 0), 0) << "the daemon outlives the tool server";
  ASSERT_TRUE(exists(lock()));
  const int fd = ::open(lock().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Only the model files no variable names are prepared: a role whose file
// (TAMBERLOW_EMBED_GGUF and its peers, as the README's standalone block
// names them) or server (TAMBERLOW_EMBED_URL, TAMBERLOW_RERANK_URL,
// TAMBERLOW_LLM_URL) a variable names gets no download and no step of
// putting a file in place, and the daemon gets the variable as it was
// given. Each other role says why it has no file while the models folder
// is what the models come from (no variable names one, or the folder holds
// one of theirs); a role left out of models named by variables (the
// extractor of the standalone block) is left out on purpose and says
// nothing, and its file is used once it is in the folder. The data root
// the start makes is its user's alone, as the daemon makes it, though the
// socket lies elsewhere.
TEST_F(StandaloneStart, OnlyModelsNoVariableNamesArePreparedInAPrivateDataRoot) {
  Install install;
  install.add_fake_daemon("recall_daemon");
  vars.erase("TAMBERLOW_MEMORY_MODELS");  // the models folder of the data root
  struct Case {
    std::string name;
    std::map<std::string, std::string> named;
    std::vector<std::string> in_folder;  // the roles whose file is in the models folder
    std::vector<std::string> said;       // the roles whose missing file is said
  };
  const std::map<std::string, std::string> block = {{"TAMBERLOW_EMBED_GGUF", "/m/embed.gguf"},
                                                    {"TAMBERLOW_RERANK_GGUF", "/m/rerank.gguf"}};
  const std::vector<Case> cases = {
      {"no model variable", {}, {}, {"embed", "reranker", "extractor"}},
      {"the files of the standalone block", block, {}, {}},
      {"the files of the standalone block, an extractor in the folder", block, {"extractor"}, {}},
      {"one file by a variable, another in the folder", {{"TAMBERLOW_EMBED_GGUF", "/m/embed.gguf"}}, {"reranker"},
       {"extractor"}},
      {"every role by a file or a server",
       {{"TAMBERLOW_EMBED_URL", "http://127.0.0.1:1"},
        {"TAMBERLOW_RERANK_GGUF", "/m/rerank.gguf"},
        {"TAMBERLOW_LLM_URL", "http://127.0.0.1:1"}},
       {},
       {}},
  };
  const std::map<std::string, std::string> file_vars = {{"embed", "TAMBERLOW_EMBED_GGUF"},
                                                        {"reranker", "TAMBERLOW_RERANK_GGUF"},
                                                        {"extractor", "TAMBERLOW_EXTRACTOR_GGUF"}};
  const std::map<std::string, std::string> base_vars = vars;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    vars = base_vars;
    const std::string data = dir.file("data-" + std::to_string(i));
    vars["TAMBERLOW_DATA_DIR"] = data;
    vars["TAMBERLOW_MEMORY_SOCK"] = dir.file("run/memory-" + std::to_string(i) + ".sock");
    for (const auto& [var, value] : c.named) vars[var] = value;
    // A folder of files is one of its own, so that the start still makes the
    // data root.
    std::string folder = data + "/memory-models";
    if (!c.in_folder.empty()) {
      folder = dir.file("models-" + std::to_string(i));
      vars["TAMBERLOW_MEMORY_MODELS"] = folder;
    }
    for (const std::string& role : c.in_folder) {
      const std::string path = folder + "/" + role + "/model.gguf";
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path).close();
      fs::resize_file(path, 2000000);
    }
    const auto r = run("", install.program());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string role : {"embed", "reranker", "extractor"}) {
      const bool said = std::find(c.said.begin(), c.said.end(), role) != c.said.end();
      const std::string line = "tamberlow-memory: download of " + role + " FAILED: no sha256 digest is pinned for "
                               "this file, so it is not downloaded; put the file in place by hand as " + folder +
                               "/" + role + "/model.gguf\n";
      EXPECT_EQ(r.err.find(line) != std::string::npos, said) << role << ": " << r.err;
      EXPECT_EQ(r.err.find("download of " + role + " "), r.err.rfind("download of " + role + " ")) << r.err;
    }
    EXPECT_EQ(r.err.find("download of") == std::string::npos, c.said.empty()) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto recs = wait_for_records(i + 1);
    ASSERT_EQ(recs.size(), i + 1);
    for (const Json& rec : recs) {
      if (rec["env"]["TAMBERLOW_MEMORY_SOCK"] != vars["TAMBERLOW_MEMORY_SOCK"]) continue;
      for (const auto& [role, var] : file_vars) {
        Json want;
        if (const auto it = c.named.find(var); it != c.named.end()) {
          want = it->second;
        } else if (std::find(c.in_folder.begin(), c.in_folder.end(), role) != c.in_folder.end()) {
          want = folder + "/" + role + "/model.gguf";
        }
        EXPECT_EQ(rec["env"][var], want) << var;
      }
    }
  }
}

TEST_F(StandaloneStart, ConcurrentStartsStartOneDaemon) {
  Install install;
  install.add_fake_daemon("recall_daemon");
  // The daemon takes a while to listen, so the second start finds no daemon
  // on its first probe and has to wait for the lock.
  vars["FAKE_DAEMON_DELAY_MS"] = "400";
  base::SpawnOptions opts;
  opts.env = vars;
  opts.err = base::Stdio::kNull;
  auto a = base::spawn({install.program()}, opts);
  auto b = base::spawn({install.program()}, opts);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->wait(), 0);
  EXPECT_EQ(b->wait(), 0);
  EXPECT_EQ(daemon_records().size(), 1u);
  EXPECT_TRUE(_answers(sock));
}

// A daemon program that ends at once, beside a stale socket file: each
// start lets go of the lock as soon as its daemon has ended (three starting
// together do not queue for 10 s each), a stale file is no success, and a
// tool server tries the start once. It serves its host all the same: its
// tool calls say how the daemon ended and where its log is, which holds
// what the daemon wrote.
TEST_F(StandaloneStart, ADaemonThatEndsAtOnceReleasesTheLockAndIsTriedOnce) {
  Install install;
  install.add_fake_daemon("recall_daemon");
  make_stale_socket(sock);
  vars["FAKE_DAEMON_EXIT_AT_ONCE"] = "1";
  base::SpawnOptions opts;
  opts.env = vars;
  opts.in = base::Stdio::kNull;
  opts.err = base::Stdio::kNull;
  const auto start = std::chrono::steady_clock::now();
  std::vector<base::Child> servers;
  for (int i = 0; i < 3; ++i) {
    auto c = base::spawn({install.program()}, opts);
    ASSERT_TRUE(c);
    servers.push_back(*c);
  }
  for (base::Child& c : servers) EXPECT_EQ(c.wait(), 0);
  // Waiting out the whole start wait each, one after the other, takes 30 s;
  // the rest of the bound is room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(daemon_records().size(), 3u);

  const auto r = run(request(1, "initialize") + request(2, "tools/list") + tool_call(3, "recall", {{"query", "q"}}) +
                         tool_call(4, "recall", {{"query", "q"}}),
                     install.program());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = replies(r.out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1]["result"]["tools"].size(), 21u);
  const std::string log = dir.file("data/daemon.log");
  const std::string why = "the memory daemon exited with status 1 as it started; see the log at " + log;
  for (std::size_t i = 2; i < out.size(); ++i) {
    EXPECT_TRUE(result_is_error(out[i])) << out[i].dump();
    EXPECT_EQ(result_text(out[i]), R"({"error": "memory server unavailable", "reason": ")" + why + "\"}")
        << out[i].dump();
  }
  EXPECT_NE(r.err.find("tamberlow-memory: memory daemon not started: " + why), std::string::npos) << r.err;
  EXPECT_EQ(base::read_file(log).value_or(""), "fake daemon: exiting at once\n");
  EXPECT_EQ(daemon_records().size(), 4u);  // one start for the four messages
}

TEST_F(StandaloneStart, ModelSetupFailureStillStartsTheDaemon) {
  Install install;
  install.add_fake_daemon("recall_daemon");
  // The models folder cannot be made: a file stands where a folder must.
  const std::string blocker = dir.write("blocker", "");
  vars["TAMBERLOW_MEMORY_MODELS"] = blocker + "/models";
  const auto r = run("", install.program());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("tamberlow-memory: model setup failed: "), std::string::npos) << r.err;
  const auto recs = wait_for_records(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0]["env"]["TAMBERLOW_EMBED_GGUF"].is_null());
}

// No daemon program beside the tool server: the host still gets the
// handshake and its tools, and each call says what is missing, until a
// daemon answers after all (started by hand, say).
TEST_F(StandaloneStart, AMissingDaemonProgramLeavesTheHostItsTools) {
  Install install;  // nothing in "hooks"
  const std::string why = "the memory daemon program " + install.hook("recall_daemon") + " is missing";
  const auto r = run(request(1, "initialize") + request(2, "tools/list") + tool_call(3, "search", {{"query", "q"}}),
                     install.program());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = replies(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0]["result"]["serverInfo"]["name"], "tamberlow-memory");
  EXPECT_EQ(out[1]["result"]["tools"].size(), 21u);
  EXPECT_TRUE(result_is_error(out[2]));
  EXPECT_EQ(result_text(out[2]), R"({"error": "memory server unavailable", "reason": ")" + why + "\"}");
  EXPECT_NE(r.err.find("tamberlow-memory: memory daemon not started: " + why), std::string::npos) << r.err;

  const StartOutcome outcome = [&] {
    tamberlow::testing::StderrCapture quiet;  // the model services' lines
    return ensure_standalone_server(install.folder());
  }();
  EXPECT_EQ(outcome.reason, why);
  EXPECT_FALSE(outcome.ok);
}

// With no socket path to be had (no variable, no working folder), the start
// falls back to ~/.tamberlow-memory/memory.sock and keeps that path for the
// rest of the process.
TEST_F(StandaloneStart, FallbackSocketWhenThePathIsUnknown) {
  Install install;
  install.add_fake_daemon("recall_daemon");
  env.unset("TAMBERLOW_MEMORY_SOCK");
  const std::string expected = dir.file("home/.tamberlow-memory/memory.sock");

  const fs::path before = fs::current_path();
  const std::string gone = dir.file("gone");
  fs::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  bool started = false;
  {
    tamberlow::testing::StderrCapture quiet;  // the model services' lines
    started = ensure_standalone_server(install.folder()).ok;
  }
  fs::current_path(before);

  EXPECT_TRUE(started);
  ASSERT_NE(std::getenv("TAMBERLOW_MEMORY_SOCK"), nullptr);
  EXPECT_EQ(std::string(std::getenv("TAMBERLOW_MEMORY_SOCK")), expected);
  const auto recs = wait_for_records(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["argv"][1], expected);
}

// The built program with the real daemon in its "hooks" folder: the daemon
// it starts answers its tool calls and keeps running after it ends.
TEST_F(StandaloneStart, StartsTheRealDaemon) {
  const auto r = run(tool_call(1, "search", Json{{"query", "how to build"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = replies(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  const std::string text = result_text(out[0]);
  EXPECT_EQ(text.find("memory server unavailable"), std::string::npos) << text;
  EXPECT_TRUE(_answers(sock)) << "the daemon outlives the tool server";
  // TearDown asks it to shut down.
}

}  // namespace
}  // namespace tamberlow::tool_server::test
