#include "engine/base/files.h"
#include "engine/base/path_norm.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace tamberlow::code_stamps {
namespace {

using testing::EnvGuard;
using testing::GitRepo;
using testing::TempDir;

std::string trimmed(const std::string& s) { return base::strip(s); }

long count_runs(const test::GitOnPath& git, const std::string& what) {
  const std::vector<std::string> runs = git.runs();
  return std::count_if(runs.begin(), runs.end(), [&](const std::string& r) { return r.find(what) != r.npos; });
}

TEST(GitAccess, RootForMemDir) {
  struct Case {
    const char* mem_dir;
    std::optional<std::string> root;
  } cases[] = {
      {"/home/u/proj/.tamberlow/mem", "/home/u/proj"},
      {"/home/u/a/.tamberlow/b/.tamberlow/mem", "/home/u/a"},
      {"/home/u/proj/.tamberlow", std::nullopt},
      {"/.tamberlow/mem", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(root_for_mem_dir(c.mem_dir), c.root) << c.mem_dir;
}

// How a run of git in `folder` begins in the stand-in's log.
std::string run_in(const std::string& folder) { return "in " + base::realpath_lenient(folder) + ": "; }

// The git on PATH as the program started, before any test put a logging
// stand-in first; found once there, not on a first use that may come while
// a stand-in is on PATH and outlive it (as a repeated run's next round does).
const std::string git_before_stand_ins = base::which("git");

// The real git in `dir`, never the logging stand-in: what the test itself
// asks is not counted as the library's asking.
std::string real_git(const std::string& dir, std::vector<std::string> args) {
  base::SpawnOptions opts;
  opts.cwd = dir;
  args.insert(args.begin(), git_before_stand_ins);
  const base::RunResult r = base::run_capture(args, std::chrono::seconds(30), opts);
  EXPECT_TRUE(r.started && r.exit_code == 0) << base::join(args, " ") << ": " << r.err;
  return r.out;
}

std::string short_head(const std::string& dir) { return trimmed(real_git(dir, {"rev-parse", "--short", "HEAD"})); }

// HEAD is asked of git again after anything that moves it, and only then:
// the answer is kept for the folder (not its spelling) while the files HEAD
// rests on stay as they were. An absent answer is never kept.
TEST(GitAccess, HeadIsTheFoldersHeadNowAndAskedAgainOnlyWhenItMoved) {
  TempDir tmp;
  const std::string root = tmp.file("proj");
  GitRepo repo;
  repo.write("a.txt", "a\n");
  test::GitOnPath git;
  const auto runs = [&] { return static_cast<long>(git.runs().size()); };
  const auto asked = [&] { return count_runs(git, "rev-parse --short HEAD"); };

  EXPECT_EQ(git_head(repo.root()), std::nullopt);  // no commit yet
  EXPECT_EQ(git_head(repo.root()), std::nullopt);
  EXPECT_EQ(runs(), 2);
  real_git(repo.root(), {"add", "-A"});
  real_git(repo.root(), {"commit", "-q", "-m", "first"});
  ASSERT_EQ(::rename(repo.root().c_str(), root.c_str()), 0);
  const auto commit = [&](const std::string& text) {
    ASSERT_TRUE(base::atomic_write(root + "/a.txt", text));
    real_git(root, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-am", text});
  };

  // Each step moves HEAD, or puts another repository or folder in the
  // project's place.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"the first question", [] {}},
      {"a commit", [&] { commit("second"); }},
      {"a branch made and switched to, and a commit on it",
       [&] {
         real_git(root, {"checkout", "-q", "-b", "topic"});
         commit("third");
       }},
      {"back to the first branch", [&] { real_git(root, {"checkout", "-q", "main"}); }},
      {"a reset", [&] { real_git(root, {"reset", "-q", "--hard", "HEAD~1"}); }},
      {"a detached HEAD", [&] { real_git(root, {"checkout", "-q", "--detach", "topic"}); }},
      {"refs packed, then a commit",
       [&] {
         real_git(root, {"checkout", "-q", "main"});
         real_git(root, {"pack-refs", "--all"});
         commit("fourth");
       }},
      {"the repository replaced in the same folder",
       [&] {
         std::filesystem::remove_all(root + "/.git");
         real_git(root, {"init", "-q", "-b", "main"});
         real_git(root, {"add", "-A"});
         commit("anew");
       }},
      {"another checkout moved to its path",
       [&] {
         const GitRepo other;
         other.write("b.txt", "other\n");
         real_git(other.root(), {"add", "-A"});
         real_git(other.root(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "o"});
         ASSERT_EQ(::rename(root.c_str(), tmp.file("aside").c_str()), 0);
         ASSERT_EQ(::rename(other.root().c_str(), root.c_str()), 0);
         ASSERT_EQ(::rename(tmp.file("aside").c_str(), other.root().c_str()), 0);  // for its clean-up
       }},
  };
  std::string before;
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    const std::string now = short_head(root);
    EXPECT_NE(now, before);
    const long asked_before = asked();
    EXPECT_EQ(git_head(root), now);
    EXPECT_EQ(asked(), asked_before + 1);
    // Asked again with nothing moved, by any spelling of the folder: git
    // is not run.
    const long all = runs();
    EXPECT_EQ(git_head(root), now);
    EXPECT_EQ(git_head(root + "/"), now);
    EXPECT_EQ(git_head(tmp.path() + "/./proj"), now);
    EXPECT_EQ(runs(), all);
    before = now;
  }

  // A folder below the top of the work tree: its HEAD is the work tree's
  // until a repository of its own is made on the way.
  const std::string sub = root + "/sub/deeper";
  std::filesystem::create_directories(sub);
  EXPECT_EQ(git_head(sub), before);
  const long all = runs();
  EXPECT_EQ(git_head(sub), before);
  EXPECT_EQ(runs(), all);
  TempDir nested;
  nested.write("n.txt", "n\n");
  real_git(nested.path(), {"init", "-q", "-b", "main"});
  real_git(nested.path(), {"add", "-A"});
  real_git(nested.path(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "n"});
  ASSERT_EQ(::rename(nested.file(".git").c_str(), (root + "/sub/.git").c_str()), 0);
  const std::string nested_head = short_head(root + "/sub");
  EXPECT_EQ(git_head(sub), nested_head);
  ASSERT_EQ(::rename((root + "/sub/.git").c_str(), nested.file(".git").c_str()), 0);
  EXPECT_EQ(git_head(sub), before);

  // Outside any repository: absent, and asked again each time.
  TempDir plain;
  EXPECT_EQ(git_head(plain.path()), std::nullopt);
  EXPECT_EQ(git_head(plain.path()), std::nullopt);
  EXPECT_EQ(count_runs(git, run_in(plain.path()) + "rev-parse"), 2);
}

// A project that is a bare repository (a mirror the agent works in) names
// the commit its HEAD does, as a checkout's: asked of git again only when a
// push moved it, or a branch it names changed.
TEST(GitAccess, ABareRepositorysHeadIsItsOwn) {
  GitRepo work;
  work.write("a.txt", "a\n");
  work.commit("first");
  TempDir tmp;
  const std::string bare = tmp.file("mirror.git");
  real_git(tmp.path(), {"clone", "-q", "--bare", work.root(), bare});
  test::GitOnPath git;
  const auto runs = [&] { return static_cast<long>(git.runs().size()); };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"as cloned", [] {}},
      {"a push to the branch HEAD names",
       [&] {
         work.write("a.txt", "b\n");
         work.commit("second");
         real_git(work.root(), {"push", "-q", bare, "HEAD:" + trimmed(real_git(bare, {"symbolic-ref", "--short",
                                                                                      "HEAD"}))});
       }},
      {"HEAD pointed at another branch",
       [&] {
         real_git(bare, {"branch", "older", "HEAD~1"});
         real_git(bare, {"symbolic-ref", "HEAD", "refs/heads/older"});
       }},
  };
  std::string before;
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    const std::string now = short_head(bare);
    EXPECT_NE(now, before);
    EXPECT_EQ(git_head(bare), now);
    const long all = runs();
    EXPECT_EQ(git_head(bare), now);
    EXPECT_EQ(git_head(bare + "/"), now);
    EXPECT_EQ(runs(), all);
    before = now;
  }
}

// With the user's own link P/L -> Q/sub, the root "P/L/.." is P in its
// normal form, as the project's memory files it: every answer comes from
// P's repository, never from Q's, where the kernel would take that
// spelling.
TEST(GitAccess, ARootIsTheFolderItsNormalFormNames) {
  GitRepo p, q;
  p.write("a.txt", "P's a\n");
  const std::string p_commit = p.commit("p");
  q.write("a.txt", "Q's a\n");
  q.write("sub/b.txt", "b\n");
  const std::string q_commit = q.commit("q");
  ASSERT_EQ(::symlink((q.root() + "/sub").c_str(), (p.root() + "/L").c_str()), 0);
  test::GitOnPath git;

  const std::string root = p.root() + "/L/..";
  EXPECT_EQ(file_at_commit(root, "HEAD", "a.txt"), "P's a\n");
  EXPECT_EQ(git_head(root), trimmed(p.git({"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(commit_known(root, p_commit), true);
  EXPECT_EQ(commit_known(root, q_commit), false);
  EXPECT_EQ(commit_at_time(root, "2099-01-01T00:00:00Z"), p_commit.substr(0, 12));
  const std::vector<std::string> runs = git.runs();
  EXPECT_EQ(count_runs(git, run_in(p.root())), static_cast<long>(runs.size())) << base::join(runs, "\n");
}

TEST(GitAccess, HangingGitTimesOut) {
  TempDir root;
  test::GitOnPath git("exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(git_head(root.path()), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(GIT_HEAD_TIMEOUT_MS - 100));
  // Far short of the hanging git's 30 s; room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(GIT_HEAD_TIMEOUT_MS + 20000));
}

TEST(GitAccess, MissingGitGivesAbsent) {
  TempDir empty;
  EnvGuard env;
  env.set("PATH", empty.path());
  EXPECT_EQ(git_head(empty.path()), std::nullopt);
  EXPECT_EQ(commit_at_time(empty.path(), "2030-01-01T00:00:00"), std::nullopt);
  EXPECT_EQ(file_at_commit(empty.path(), "HEAD", "a.txt"), std::nullopt);
  EXPECT_EQ(commit_known(empty.path(), "HEAD"), std::nullopt);
}

class FileAtCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big;
    for (int i = 0; i < 29999; ++i) big += i == 0 ? "é" : "x";
    repo.write("big.txt", big);
    repo.write("crlf.txt", "one\r\ntwo\rthree\n");
    repo.write("lib/app.py", "print('lib')\n");
    repo.write("lib/ünï.py", "u = 1\n");
    repo.write("bin.dat", std::string("\xff\xfe\x00\x01", 4));
    commit = repo.commit("files");
    repo.write("tests/app.py", "print('tests')\n");
    second = repo.commit("more");
  }
  GitRepo repo;
  std::string commit, second;
};

TEST_F(FileAtCommit, ReadsCutsAndDecodes) {
  const std::optional<std::string> big = file_at_commit(repo.root(), commit, "big.txt");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(base::cp_len(*big), 20000u);
  EXPECT_TRUE(big->starts_with("éxx"));
  EXPECT_EQ(base::cp_len(*file_at_commit(repo.root(), commit, "big.txt", 5)), 5u);
  EXPECT_EQ(file_at_commit(repo.root(), commit, "crlf.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(file_at_commit(repo.root(), commit.substr(0, 7), repo.root() + "/lib/app.py"), "print('lib')\n");
  EXPECT_THROW(file_at_commit(repo.root(), commit, "bin.dat"), DecodeError);
}

TEST_F(FileAtCommit, MovedFileFoundByBaseName) {
  EXPECT_EQ(file_at_commit(repo.root(), commit, "src/app.py"), "print('lib')\n");
  EXPECT_EQ(file_at_commit(repo.root(), commit, "src/ünï.py"), "u = 1\n");
  EXPECT_EQ(file_at_commit(repo.root(), second, "src/app.py"), std::nullopt);  // two candidates
  EXPECT_EQ(file_at_commit(repo.root(), commit, "src/none.py"), std::nullopt);

  test::GitOnPath git;
  EXPECT_EQ(file_at_commit(repo.root(), commit, "app.py"), std::nullopt);
  EXPECT_EQ(count_runs(git, "ls-tree"), 0);  // no directory part: no listing
  EXPECT_EQ(count_runs(git, " show "), 1);
}

// A commit git knows, one it does not, and a folder where git cannot say.
TEST_F(FileAtCommit, CommitKnown) {
  TempDir plain;
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {commit, true}, {commit.substr(0, 7), true}, {"HEAD~1", true}, {"deadbeef", false},
      {"HEAD:lib/app.py", false},  // a file, not a commit
      {"-p", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [rev, want] : cases) EXPECT_EQ(commit_known(repo.root(), rev), want) << rev;
  EXPECT_EQ(commit_known(plain.path(), "HEAD"), std::nullopt);
}

TEST_F(FileAtCommit, RefusesWithoutRunningGit) {
  test::GitOnPath git;
  const std::string out_file = repo.root() + "/written-by-git";
  for (const std::string& rev : {std::string(), "--output=" + out_file, std::string("-p")}) {
    EXPECT_EQ(file_at_commit(repo.root(), rev, "lib/app.py"), std::nullopt) << rev;
  }
  EXPECT_EQ(file_at_commit("", commit, "lib/app.py"), std::nullopt);
  EXPECT_EQ(file_at_commit(repo.root(), commit, ""), std::nullopt);
  EXPECT_TRUE(git.runs().empty());
  EXPECT_FALSE(base::file_exists(out_file));
}

TEST(GitAccess, CommitAtTime) {
  GitRepo repo;
  EnvGuard env;
  auto commit_on = [&](const char* date, const char* file) {
    env.set("GIT_AUTHOR_DATE", date);
    env.set("GIT_COMMITTER_DATE", date);
    repo.write(file, file);
    return repo.commit(file);
  };
  const std::string first = commit_on("2024-01-10T12:00:00+00:00", "a.txt");
  const std::string second = commit_on("2024-03-10T12:00:00+00:00", "b.txt");
  repo.git({"checkout", "-q", "-b", "side"});
  const std::string side = commit_on("2024-05-10T12:00:00+00:00", "c.txt");
  repo.git({"checkout", "-q", "main"});

  EXPECT_EQ(commit_at_time(repo.root(), "2024-01-01T00:00:00+00:00"), std::nullopt);
  EXPECT_EQ(commit_at_time(repo.root(), "2024-02-01T00:00:00+00:00"), first.substr(0, 12));
  EXPECT_EQ(commit_at_time(repo.root(), "2024-04-01T00:00:00Z"), second.substr(0, 12));
  EXPECT_EQ(commit_at_time(repo.root(), "2024-06-01T00:00:00+00:00"), side.substr(0, 12));  // any branch
  EXPECT_EQ(commit_at_time(repo.root(), ""), std::nullopt);
  EXPECT_EQ(commit_at_time("", "2024-06-01T00:00:00"), std::nullopt);
}

}  // namespace
}  // namespace tamberlow::code_stamps
