/*
 * Checks the path functions against fixed tables and, for link resolution, against a real folder
 * tree. The lexical cases need no files, while abspath is compared with the process's current
 * folder. The link cases build their expected texts on a base already resolved by the system's
 * realpath.
 */
#include "engine/base/path_norm.h"

#include "engine/testing/testing.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <tuple>
#include <unistd.h>

namespace tamberlow::base {
namespace {

// An empty result means failure; realpath needs a buffer of at least PATH_MAX bytes.
std::string os_realpath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

TEST(PathNorm, NormpathTable) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to remove, so ".."
  // stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//", "//"},         {"///", "/"},
      {"//a//b/", "//a/b"}, {"a/./b/", "a/b"},    {"/..", "/"},         {"/../a", "/a"},
      {"../a/..", ".."},   {"../../a", "../../a"}, {"a/../..", ".."},   {"/a/b/../../..", "/"},
      {"/opt//data/./x", "/opt/data/x"}, {"./", "."}, {"//a/../b", "//b"}, {"a/b/c/../../d", "a/d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normpath(in), want) << "input: " << in;
}

TEST(PathNorm, JoinAndAbspath) {
  EXPECT_EQ(join_path("", "x"), "x");
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("a", "/b"), "/b");
  EXPECT_EQ(join_path("/", "x"), "/x");
  EXPECT_EQ(abspath("/x/../y/"), "/y");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(abspath("a/./b"), normpath(std::string(cwd) + "/a/b"));
}

TEST(PathNorm, LiesBelowTable) {
  // "/a/b/" is not below "/a/b" because no name follows the separator; the folder "/" is itself
  // the boundary.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b/c", "/a/b", true},  {"/a/b", "/a/b", false}, {"/a/b/", "/a/b", false}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},     {"/x", "/", true},        {"/", "/", false},        {"", "/a", false},
  };
  for (const auto& [path, folder, want] : cases) EXPECT_EQ(lies_below(path, folder), want) << path << " in " << folder;
}

TEST(PathNorm, RealpathResolvesLinksAndKeepsMissingParts) {
  testing::TempDir dir;
  // The temporary folder may itself lie behind a link, which would make the expected texts differ
  // from resolved ones.
  const std::string base = os_realpath(dir.path());
  dir.write("target/sub/f.txt", "x");
  ASSERT_EQ(::symlink((base + "/target").c_str(), (base + "/link").c_str()), 0);
  // A relative target is read from the link's own folder, whatever the current folder is.
  ASSERT_EQ(::symlink("target/sub", (base + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (base + "/loop").c_str()), 0);

  EXPECT_EQ(realpath_lenient(base + "/link/sub/f.txt"), base + "/target/sub/f.txt");
  EXPECT_EQ(realpath_lenient(base + "/rel/../x"), base + "/target/x");  // ".." after the link's target
  // "link" becomes "target", ".." then takes away the absent "missing", and "y" is added.
  EXPECT_EQ(realpath_lenient(base + "/link/missing/../y//"), base + "/target/y");
  EXPECT_EQ(realpath_lenient(base + "/loop/a"), base + "/loop/a");
  EXPECT_EQ(realpath_lenient("/"), "/");
}

TEST(PathNorm, ExpandUser) {
  testing::EnvGuard env;
  env.set("HOME", "/home/user/");
  EXPECT_EQ(expand_user("~"), "/home/user");
  EXPECT_EQ(expand_user("~/notes/x.md"), "/home/user/notes/x.md");
  EXPECT_EQ(expand_user("~other/x"), "~other/x");
  EXPECT_EQ(expand_user("/abs"), "/abs");
  env.set("HOME", "/");
  EXPECT_EQ(expand_user("~"), "/");
  EXPECT_EQ(expand_user("~/x"), "/x");
  // An empty HOME still counts as set, so the user database is not asked.
  env.set("HOME", "");
  EXPECT_EQ(expand_user("~"), "/");
  env.unset("HOME");
  EXPECT_NE(expand_user("~"), "");  // from the user database, or "~" without an entry
}

}  // namespace
}  // namespace tamberlow::base
