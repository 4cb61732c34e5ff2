// Every spelling of a project root names the one project, by every way a
// root reaches the daemon: a request's "root" on the socket, the tool
// server's CLAUDE_PROJECT_DIR, and the prompt hook's payload "cwd" and its
// environment, each asking a real daemon child; and so does every program
// the daemon runs for it (git), and the hook's own folder of the project.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/_statedir/statedir.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace tamberlow::prompt_hook {
namespace {

namespace fs = std::filesystem;
namespace rd = recall_daemon::testing;
using base::Json;

// What the prompt hook prints for `prompt`, run with `env` and the payload
// "cwd" `cwd`.
std::string hook_out(const std::map<std::string, std::string>& env, const std::string& cwd,
                     const std::string& prompt) {
  base::SpawnOptions opts;
  opts.env = env;
  const std::string payload = base::dump_spaced(Json{{"prompt", prompt}, {"cwd", cwd}});
  const base::RunResult r = base::run_capture({PROMPT_HOOK_BIN}, std::chrono::milliseconds(120000), opts, payload);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A project's first request spelled with a trailing "/" makes its memory
// folder, and every later spelling (trailing and doubled "/", "." steps, a
// ".." after a name, a doubled leading "/", the user's own link) stores in
// and serves that one memory folder.
TEST(RootSpellings, EverySpellingOfAProjectRootServesItsOneStore) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj"), link = tmp.file("link"), home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project + "/src") && base::make_dirs(home));
  ASSERT_EQ(::symlink(project.c_str(), link.c_str()), 0);
  const std::vector<std::string> spellings = {
      project + "/", project + "//", project + "/.", project + "/./", project + "/src/..",
      tmp.path() + "//proj", "/" + project, link, link + "/", project,
  };
  // One made-up word per spelling, so that a prompt naming it finds its fact.
  const std::vector<std::string> words = {"zorblax", "quindle", "frambit", "glorpen", "vexmoor",
                                          "trindle", "plovack", "snarvel", "wubbick", "drezzle"};
  ASSERT_EQ(words.size(), spellings.size());

  const std::string& url = recall_daemon::standin_models::server_url();
  rd::DaemonChild d(rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  std::vector<std::string> ids, facts;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    facts.push_back(fmt::format("The {} service reads its port from config/{}.toml.", words[i], words[i]));
    const Json r = d.call({{"op", "remember"}, {"ws", ""}, {"root", spellings[i]}, {"text", facts[i]}});
    ASSERT_TRUE(r.contains("id")) << spellings[i] << ": " << r.dump() << d.err();
    ids.push_back(r["id"].get<std::string>());
  }
  // The daemon's first look-up only checks the model server's health.
  const Json warm = {{"op", "retrieve"}, {"root", project}, {"query", facts[0]}};
  ASSERT_FALSE(rd::call_until(d, warm, [](const Json& r) { return !r.contains("error") && r.contains("block"); })
                   .contains("error"))
      << d.err();

  const std::set<std::string> all(ids.begin(), ids.end());
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::string& root = spellings[i];
    SCOPED_TRACE(root);
    const Json listed = d.call({{"op", "list"}, {"ws", ""}, {"root", root}});
    std::set<std::string> got;
    for (const Json& e : listed.value("entries", Json::array())) got.insert(e.value("id", ""));
    EXPECT_EQ(got, all) << listed.dump();

    const std::string tool_text = rd::ToolServerCalls(TOOL_SERVER_BIN, d, root)("list", Json::object());
    for (const std::string& fact : facts) EXPECT_NE(tool_text.find(fact), std::string::npos) << tool_text;

    // Asked about a fact another spelling stored, the root given by the
    // environment for one spelling and by the payload's "cwd" for the next.
    const std::size_t other = (i + 1) % spellings.size();
    const std::string prompt = fmt::format("Where does the {} service read its port from?", words[other]);
    std::map<std::string, std::string> env = rd::clean_env(test::daemon_hook_env(home, d.data_root(), d.sock(), root));
    const bool by_env = i % 2 == 0;
    if (!by_env) env.erase("CLAUDE_PROJECT_DIR");
    EXPECT_NE(hook_out(env, by_env ? "/" : root, prompt).find("[m:" + ids[other] + "]"), std::string::npos)
        << (by_env ? "by CLAUDE_PROJECT_DIR\n" : "by the payload's cwd\n") << d.err();
  }

  // One memory folder, in the project.
  std::vector<std::string> state_folders;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(tmp.path())) {
    if (e.path().filename() == ".tamberlow") state_folders.push_back(e.path().string());
  }
  EXPECT_EQ(state_folders, std::vector<std::string>{project + "/.tamberlow"});
}

// With the user's own link P/L -> Q/sub, the root "P/L/.." is P in its
// normal form, where the daemon files P's memory; every spelling of P has
// file_at read P's git history (by a commit, and by a time), never Q's,
// which the kernel reaches by that spelling. The prompt hook keeps one
// folder of the project's in the data root for every spelling: the
// daemon's absence marked under one spelling is cleared under the next.
TEST(RootSpellings, GitAndTheHooksFolderTakeTheRootsNormalForm) {
  tamberlow::testing::GitRepo p, q;
  tamberlow::testing::TempDir tmp;
  p.write("a.txt", "P's a.txt\n");
  const std::string p_commit = p.commit("P");
  q.write("a.txt", "Q's a.txt\n");
  q.write("sub/b.txt", "b\n");
  q.commit("Q");
  const std::string project = p.root(), home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(home));
  ASSERT_EQ(::symlink((q.root() + "/sub").c_str(), (project + "/L").c_str()), 0);
  const std::vector<std::string> spellings = {project + "/L/..", project + "/", project + "/./", project + "//",
                                              project};

  const std::string& url = recall_daemon::standin_models::server_url();
  rd::DaemonChild d(rd::real_daemon({{"HOME", home}, {"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const std::string prompt = "Where is a.txt kept?";
  // The daemon's first look-up only checks the model server's health.
  const Json warm = {{"op", "retrieve"}, {"root", project}, {"query", prompt}};
  ASSERT_FALSE(rd::call_until(d, warm, [](const Json& r) { return !r.contains("error") && r.contains("block"); })
                   .contains("error"))
      << d.err();

  for (const std::string& root : spellings) {
    SCOPED_TRACE(root);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"commit", "HEAD"},
                                     std::pair<std::string, std::string>{"at", "2099-01-01T00:00:00Z"}}) {
      const Json reply = d.call({{"op", "file_at"}, {"ws", ""}, {"root", root}, {"file", "a.txt"}, {key, value}});
      EXPECT_EQ(reply.value("content", Json()), "P's a.txt\n") << key << ": " << reply.dump();
      if (key == "at") {
        EXPECT_EQ(reply.value("commit", Json()), p_commit.substr(0, 12)) << reply.dump();
      }
    }
  }

  const std::string marker = d.data_root() + "/" + statedir::_sanitize(project) + "/memory-unavailable";
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::string& away = spellings[i];
    const std::string& back = spellings[(i + 1) % spellings.size()];
    SCOPED_TRACE(away + " then " + back);
    std::map<std::string, std::string> env = rd::clean_env(test::daemon_hook_env(home, d.data_root(), d.sock(), ""));
    env.erase("CLAUDE_PROJECT_DIR");
    env["TAMBERLOW_MEMORY_SOCK"] = tmp.file("no-daemon.sock");
    hook_out(env, away, prompt);
    EXPECT_TRUE(base::file_exists(marker));
    env["TAMBERLOW_MEMORY_SOCK"] = d.sock();
    hook_out(env, back, prompt);
    EXPECT_FALSE(base::file_exists(marker));
  }
  // Project folders in the data root are named by their sanitised path,
  // which begins with the "-" of its leading "/".
  std::vector<std::string> project_folders;
  for (const fs::directory_entry& e : fs::directory_iterator(d.data_root())) {
    if (e.is_directory() && e.path().filename().string().starts_with("-")) {
      project_folders.push_back(e.path().filename().string());
    }
  }
  EXPECT_EQ(project_folders, std::vector<std::string>{statedir::_sanitize(project)});
}

}  // namespace
}  // namespace tamberlow::prompt_hook
