/*
 * Checks how the data root and the daemon's socket path are derived. One table test drives
 * data_root_for with an explicit platform, variables and home folder; the fixture tests change the
 * environment and call the functions that read it. They depend on the fixture starting without a
 * root folder, because memory_sock makes that folder unless an override is set.
 */
#include "engine/hooks/_statedir/test_support.h"

#include <sys/stat.h>

namespace tamberlow::statedir::test {
namespace {

TEST(DataRootRule, EveryPlatformBranch) {
  struct Case {
    Platform platform;
    std::map<std::string, std::string> env;
    std::string home;
    std::string want;
  };
  // The last row gives the home folder with a slash at its end: "/home/ann/" must still yield one
  // slash before ".local", not two.
  const Case cases[] = {
      // The override wins everywhere, unchanged: no "~" expansion, relative stays relative.
      {Platform::kOther, {{"TAMBERLOW_DATA_DIR", "~/tl"}}, "/home/ann", "~/tl"},
      {Platform::kMacOS, {{"TAMBERLOW_DATA_DIR", "rel/root"}}, "/Users/ann", "rel/root"},
      {Platform::kWindows, {{"TAMBERLOW_DATA_DIR", "D:\\tl"}}, "C:\\Users\\ann", "D:\\tl"},
      // An empty override counts as unset.
      {Platform::kOther, {{"TAMBERLOW_DATA_DIR", ""}}, "/home/ann", "/home/ann/.local/share/tamberlow"},
      {Platform::kOther, {}, "/home/ann", "/home/ann/.local/share/tamberlow"},
      {Platform::kOther, {{"XDG_DATA_HOME", ""}}, "/home/ann", "/home/ann/.local/share/tamberlow"},
      {Platform::kOther, {{"XDG_DATA_HOME", "/xdg/data"}}, "/home/ann", "/xdg/data/tamberlow"},
      {Platform::kOther, {{"APPDATA", "/appdata"}}, "/home/ann", "/home/ann/.local/share/tamberlow"},
      // macOS looks at neither APPDATA nor XDG_DATA_HOME.
      {Platform::kMacOS, {{"XDG_DATA_HOME", "/xdg"}, {"APPDATA", "/appdata"}}, "/Users/ann",
       "/Users/ann/Library/Application Support/Tamberlow"},
      {Platform::kWindows, {{"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"}, {"XDG_DATA_HOME", "/xdg"}},
       "C:\\Users\\ann", "C:\\Users\\ann\\AppData\\Roaming\\Tamberlow"},
      {Platform::kWindows, {{"APPDATA", ""}}, "C:\\Users\\ann", "C:\\Users\\ann\\AppData\\Roaming\\Tamberlow"},
      {Platform::kOther, {}, "/home/ann/", "/home/ann/.local/share/tamberlow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_root_for(c.platform, c.env, c.home), c.want) << c.want;
  }
}

class DataRootTest : public StateDirTest {};

TEST_F(DataRootTest, RootIsFixedOnceWhileTheRuleReadsTheEnvironmentAfresh) {
  // Taken before the override is set, so the later comparisons show that TAMBERLOW_ROOT and the
  // paths built on it ignore the change.
  const std::string fixed = TAMBERLOW_ROOT();
  env.set("TAMBERLOW_DATA_DIR", "/elsewhere/root");
  EXPECT_EQ(tamberlow_data_root(), "/elsewhere/root");
  EXPECT_EQ(TAMBERLOW_ROOT(), fixed);
  EXPECT_EQ(NS_INDEX_FILE(), fixed + "/index.json");
  EXPECT_EQ(memory_sock(), fixed + "/memory.sock");

  env.unset("TAMBERLOW_DATA_DIR");
  env.set("HOME", "/home/zed");
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(tamberlow_data_root(), "/home/zed/.local/share/tamberlow");
  // The text "/.claude" has 8 characters, so this cuts out exactly the end; a shorter path would
  // make the subtraction wrap and substr throw.
  EXPECT_EQ(CLAUDE_DIR().substr(CLAUDE_DIR().size() - 8), "/.claude");
}

TEST_F(DataRootTest, SocketPathIsSharedByAllProjectsAndMakesAPrivateRoot) {
  ASSERT_FALSE(exists(root()));
  const std::string sock = memory_sock();
  EXPECT_EQ(sock, in_root("memory.sock"));
  EXPECT_EQ(memory_sock("/t/proj-a/x.jsonl", "/work/a"), sock);
  EXPECT_EQ(memory_sock(std::nullopt, "/work/b"), sock);
  struct stat st;
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 077 picks the group and other bits: 0700 gives 0, while 0755 would give 055 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the folder of the daemon socket is private";
  EXPECT_FALSE(exists(sock)) << "only named, never created";
}

TEST_F(DataRootTest, SocketOverrideIsUsedUnchangedAndCreatesNothing) {
  env.set("TAMBERLOW_MEMORY_SOCK", "~/odd/../sock");
  EXPECT_EQ(memory_sock(), "~/odd/../sock");
  EXPECT_FALSE(exists(root()));
  // This comes after the check for a missing root, as an empty override falls back to the default
  // path and makes the folder.
  env.set("TAMBERLOW_MEMORY_SOCK", "");
  EXPECT_EQ(memory_sock(), in_root("memory.sock"));
}

TEST_F(DataRootTest, SocketPathWithAFileWhereTheRootShouldBe) {
  std::filesystem::create_directories(std::filesystem::path(root()).parent_path());
  { std::ofstream(root()) << "x"; }
  // The folder cannot be made here, yet the path is still returned and the file keeps its content.
  EXPECT_EQ(memory_sock(), in_root("memory.sock"));
  EXPECT_EQ(slurp(root()), "x");
}

}  // namespace
}  // namespace tamberlow::statedir::test
