// Code-state marks against real repositories in temp folders, and against
// git stand-ins on PATH for a missing, hanging or counted git.
#include "engine/tool_server/code_state.h"
#include "engine/tool_server/render.h"

#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace tamberlow::tool_server {
namespace {

using tamberlow::testing::EnvGuard;
using tamberlow::testing::GitRepo;
using tamberlow::testing::TempDir;

// The mark of a memory whose first file is `first_file`, in a fresh rendering.
std::optional<std::string> mark(const std::string& root, const std::string& first_file) {
  GitCache cache;
  return _code_state(Json(root), Json::array({first_file}), cache);
}

const std::optional<std::string> kNone;

// "exec <program> <args>" with the program looked up before a test narrows PATH.
std::string exec_line(const std::string& program, const std::string& args) {
  const std::string path = base::which(program);
  EXPECT_FALSE(path.empty()) << program;
  return "exec '" + path + "' " + args + "\n";
}

// A repository holding a.py and b.py, both committed and clean.
class CleanRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.py", "a\n");
    repo.write("b.py", "a\n");
    repo.commit("init");
  }
  GitRepo repo;
};

// A folder with one executable "git" script, the only folder on PATH.
// "@DIR@" in the script body stands for that folder.
class FakeGit {
 public:
  FakeGit(EnvGuard& env, const std::string& body) {
    const std::string path = dir_.write("bin/git", "#!/bin/sh\n" + base::replace_all(body, "@DIR@", dir_.path()));
    ::chmod(path.c_str(), 0755);
    env.set("PATH", dir_.file("bin"));
  }
  std::vector<std::string> lines(const std::string& rel) const {
    return base::split_lines(base::read_file(dir_.file(rel)).value_or(""));
  }

 private:
  TempDir dir_;
};

TEST(CodeState, WorkingTreeStates) {
  GitRepo repo;
  repo.write("clean.py", "a\n");
  repo.write("edited.py", "a\n");
  repo.write("gone.py", "a\n");
  repo.write("staged.py", "a\n");
  repo.write("caf\xC3\xA9.txt", "a\n");
  repo.write("src/deep/tool.py", "a\n");
  repo.write("a/util.py", "a\n");
  repo.write("b/util.py", "a\n");
  repo.write(".gitignore", "build/\n");
  repo.commit("init");
  repo.write("edited.py", "b\n");
  std::filesystem::remove(repo.root() + "/gone.py");
  repo.write("staged.py", "b\n");
  repo.git({"add", "staged.py"});
  repo.write("new.py", "a\n");
  repo.write("added.py", "a\n");
  repo.git({"add", "added.py"});
  repo.write("build/out.bin", "x");

  struct Case {
    std::string file;
    std::optional<std::string> mark;
  } cases[] = {
      {"clean.py", "committed"},
      {"edited.py", "uncommitted"},
      {"new.py", "uncommitted"},       // untracked
      {"added.py", "uncommitted"},     // staged new file
      {"staged.py", "uncommitted"},    // staged edit
      {"gone.py", "deleted"},
      {"caf\xC3\xA9.txt", "committed"},  // not C-quoted by git
      {"tool.py", "committed"},        // only path ending in "/tool.py"
      {"deep/tool.py", "committed"},
      {"other/tool.py", "committed"},  // no suffix match; the basename is unique
      {repo.root() + "/clean.py", "committed"},  // absolute: by its basename
      {"util.py", kNone},              // two candidates, nothing on disk
      {"c/util.py", kNone},
      {"build/out.bin", "uncommitted"},  // ignored by git but on disk
      {"never.py", kNone},
  };
  GitCache cache;
  for (const auto& c : cases) EXPECT_EQ(_code_state(Json(repo.root()), Json::array({c.file}), cache), c.mark) << c.file;
  EXPECT_EQ(cache.size(), 1u);
}

// Every spelling of a project root marks against the one repository the
// daemon files its memories for: "<P>/L/.." is P even where L leads into
// another repository, whose state the kernel's reading would give.
TEST(CodeState, EverySpellingOfTheRootIsTheOneRepository) {
  GitRepo p, q;
  p.write("a.py", "a\n");
  p.commit("init");
  q.write("sub/a.py", "a\n");
  q.commit("init");
  q.write("sub/a.py", "edited\n");  // Q's copy is uncommitted, P's is not
  std::filesystem::create_directory_symlink(q.root() + "/sub", p.root() + "/L");
  for (const std::string& spelling : {p.root(), p.root() + "/", p.root() + "/.", p.root() + "//", p.root() + "/L/..",
                                      p.root() + "/L/../"}) {
    EXPECT_EQ(mark(spelling, "a.py"), "committed") << spelling;
  }
  EXPECT_EQ(mark(q.root(), "sub/a.py"), "uncommitted");
}

TEST(CodeState, MovesStagedAndUnstaged) {
  GitRepo repo;
  repo.write("old.py", "a\n");
  repo.write("keep.py", "a\n");
  repo.commit("init");
  repo.git({"mv", "old.py", "new.py"});
  EXPECT_EQ(mark(repo.root(), "old.py"), kNone);  // only the new path is listed
  EXPECT_EQ(mark(repo.root(), "new.py"), "uncommitted");

  repo.git({"commit", "-q", "-m", "move"});
  std::filesystem::rename(repo.root() + "/keep.py", repo.root() + "/kept.py");
  EXPECT_EQ(mark(repo.root(), "keep.py"), "deleted");  // still tracked, gone from the tree
  EXPECT_EQ(mark(repo.root(), "kept.py"), "uncommitted");
}

// A deletion line names a path that nothing tracked matches any more.
TEST(CodeState, DeletionRuleWithoutAMatch) {
  GitRepo repo;
  repo.write("x/lib.py", "a\n");
  repo.write("y/lib.py", "a\n");
  repo.commit("init");
  std::filesystem::remove(repo.root() + "/y/lib.py");
  // Two paths end in lib.py, so there is no match; the deletion still names it.
  EXPECT_EQ(mark(repo.root(), "lib.py"), "deleted");
  EXPECT_EQ(mark(repo.root(), "z/lib.py"), "deleted");
}

TEST_F(CleanRepo, NoMarkWithoutAUsableFirstFile) {
  GitCache cache;
  const Json root(repo.root());
  EXPECT_EQ(_code_state(root, Json::array(), cache), kNone);
  EXPECT_EQ(_code_state(root, Json::array({5, "a.py"}), cache), kNone);
  EXPECT_EQ(_code_state(root, Json::array({"", "a.py"}), cache), kNone);
  EXPECT_EQ(_code_state(root, Json("a.py"), cache), kNone);
  EXPECT_EQ(_code_state(root, Json(), cache), kNone);
  EXPECT_TRUE(cache.empty());  // git never asked
  EXPECT_EQ(_code_state(Json(""), Json::array({"a.py"}), cache), kNone);
  EXPECT_EQ(_code_state(Json(7), Json::array({"a.py"}), cache), kNone);
  EXPECT_EQ(_code_state(root, Json::array({"a.py", "b.py"}), cache), "committed");
}

TEST(CodeState, OutsideARepositoryThereIsNoIndex) {
  TempDir dir;
  dir.write("a.py", "a\n");
  GitCache cache;
  EXPECT_EQ(_git_index(dir.path(), cache), nullptr);
  EXPECT_EQ(_code_state(Json(dir.path()), Json::array({"a.py"}), cache), kNone);  // present, yet no mark
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.begin()->second.has_value());
}

TEST_F(CleanRepo, NoGitOnPath) {
  EnvGuard env;
  TempDir empty;
  env.set("PATH", empty.path());
  EXPECT_EQ(mark(repo.root(), "a.py"), kNone);
}

// A git that never answers is killed and reaped at the deadline, both runs
// are tried, and the failure is remembered for the rest of the rendering.
TEST_F(CleanRepo, HangingGitIsKilledAndTheFailureCached) {
  EnvGuard env;
  FakeGit git(env, "echo $$ >> '@DIR@/pids'\n" + exec_line("sleep", "30"));

  GitCache cache;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_code_state(Json(repo.root()), Json::array({"a.py"}), cache), kNone);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2 * GIT_TIMEOUT - std::chrono::milliseconds(100));
  // Far short of the hanging git's 30 s; room for a loaded machine.
  EXPECT_LT(waited, 2 * GIT_TIMEOUT + std::chrono::seconds(20));

  const auto pids = git.lines("pids");
  ASSERT_EQ(pids.size(), 2u);
  for (const auto& pid : pids) {
    // Killed and reaped: the pid names no process, not even a zombie.
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  // The same rendering does not ask again.
  EXPECT_EQ(_code_state(Json(repo.root()), Json::array({"a.py"}), cache), kNone);
  EXPECT_EQ(git.lines("pids").size(), 2u);
}

// One rendering runs git twice at most, however many records it shows, and
// not at all when no shown record names a first file.
TEST_F(CleanRepo, GitRunsOncePerRendering) {
  EnvGuard env;
  FakeGit git(env, "echo \"$*\" >> '@DIR@/calls'\n" + exec_line("git", "\"$@\""));

  Json entries = Json::array();
  for (const char* f : {"a.py", "b.py", "a.py"}) entries.push_back(Json{{"text", f}, {"files", Json::array({f})}});
  const Json args = {{"root", repo.root()}};
  EXPECT_EQ(_render("list", Json{{"entries", entries}}, args), "a.py ⚑committed\nb.py ⚑committed\na.py ⚑committed");
  EXPECT_EQ(git.lines("calls"),
            (std::vector<std::string>{"--no-optional-locks -c core.quotepath=off -C " + repo.root() + " ls-files",
                                      "--no-optional-locks -c core.quotepath=off -C " + repo.root() +
                                          " status --porcelain"}));

  // Records without files, or a capped list whose shown part has none.
  Json plain = Json::array({Json{{"text", "x"}}, Json{{"text", "y"}, {"files", Json::array()}}, entries[0]});
  EXPECT_EQ(_render("list", Json{{"entries", plain}}, Json{{"root", repo.root()}, {"limit", 2}}),
            "x\ny\n… +1 more — raise `limit`, or `get(id)` for full detail");
  EXPECT_EQ(git.lines("calls").size(), 2u);
}

}  // namespace
}  // namespace tamberlow::tool_server
