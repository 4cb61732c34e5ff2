#include "engine/testing/testing.h"

#include "engine/base/files.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tamberlow::testing {
namespace {

TEST(TempDir, WritesBelowAndRemovesEverything) {
  std::string root;
  {
    TempDir dir;
    root = dir.path();
    EXPECT_TRUE(base::is_dir(root));
    std::string f = dir.write("a/b/c.txt", "content");
    EXPECT_EQ(f, root + "/a/b/c.txt");
    EXPECT_EQ(base::read_file(f), "content");
    ASSERT_EQ(chmod((root + "/a").c_str(), 0500), 0);  // removal copes with read-only folders
  }
  EXPECT_FALSE(base::file_exists(root));
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

TEST(EnvGuard, RestoresSetAndUnsetVariables) {
  setenv("TAMBERLOW_GUARD_A", "orig", 1);
  unsetenv("TAMBERLOW_GUARD_B");
  {
    EnvGuard g;
    g.set("TAMBERLOW_GUARD_A", "one");
    g.set("TAMBERLOW_GUARD_A", "two");  // the first saved value wins
    g.set("TAMBERLOW_GUARD_B", "new");
    EXPECT_STREQ(getenv("TAMBERLOW_GUARD_A"), "two");
    g.unset("TAMBERLOW_GUARD_A");
    EXPECT_EQ(getenv("TAMBERLOW_GUARD_A"), nullptr);
  }
  EXPECT_STREQ(getenv("TAMBERLOW_GUARD_A"), "orig");
  EXPECT_EQ(getenv("TAMBERLOW_GUARD_B"), nullptr);
  unsetenv("TAMBERLOW_GUARD_A");
}

TEST(GitRepo, CommitsAndReportsHead) {
  GitRepo repo;
  repo.write("src/main.c", "int main() {}\n");
  std::string first = repo.commit("first");
  EXPECT_EQ(first.size(), 40u);
  repo.write("src/main.c", "int main() { return 1; }\n");
  std::string second = repo.commit("second");
  EXPECT_NE(first, second);
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "second\nfirst\n");
  EXPECT_THROW(repo.git({"no-such-subcommand"}), std::runtime_error);
}

}  // namespace
}  // namespace tamberlow::testing
