/*
 * Checks how project roots, scopes and directories become paths, and which inputs are refused with
 * std::invalid_argument. The expected paths are spelled out in full, so a change to the folder
 * layout or to a file name fails here. Paths under the per-user data root are built from
 * test_data_root, as that root differs between machines.
 */
#include "engine/inhouse/_entry_vault/test_support.h"

namespace tamberlow::entry_vault::test {
namespace {

TEST(ScopeDir, ChannelAndProjectShareTheProjectDirectoryAndTheWorkspaceNeverEntersAPath) {
  const std::string mem = "/home/u/proj/.tamberlow/memory";
  struct Case {
    std::string root, ws, scope, want;
  };
  // The workspace values that climb upwards give the same directory as the plain ones, because
  // scope_dir ignores that argument. The root "/" must not yield a doubled slash, and an empty
  // root means the global directory.
  const Case cases[] = {
      {"/home/u/proj", "ws1", "channel", mem},
      {"/home/u/proj", "", "project", mem},
      {"/home/u/proj", "../x", "channel", mem},
      {"/home/u/proj", "../../../../etc", "project", mem},
      {"/home/u/proj/", "ws1", "channel", mem},
      {"/home/u/./proj", "ws1", "channel", mem},
      {"/", "ws1", "channel", "/.tamberlow/memory"},
      {"", "ws1", "channel", test_data_root() + "/memory/global"},
      {"/home/u/proj", "ws1", "user", test_data_root() + "/memory/user"},
      {"", "", "user", test_data_root() + "/memory/user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_dir(c.root, c.ws, c.scope), c.want) << c.root << " " << c.ws << " " << c.scope;
  }
}

TEST(ScopeDir, RefusesUnknownScopesAndUnsafeRoots) {
  // "Channel" is refused because scopes are compared byte for byte, and "global" because it is a
  // directory name, not a scope.
  for (const char* scope : {"", "global", "../user", "Channel", "user/../../x"}) {
    EXPECT_THROW(scope_dir("/home/u/proj", "ws", scope), std::invalid_argument) << scope;
  }
  EXPECT_THROW(scope_dir("relative/proj", "ws", "channel"), std::invalid_argument);
  EXPECT_THROW(scope_dir("../proj", "ws", "project"), std::invalid_argument);
  // The length is passed so that the NUL and the two characters after it enter the string; the
  // bare literal would end at "/home/u".
  EXPECT_THROW(scope_dir(std::string("/home/u\0/x", 10), "ws", "channel"), std::invalid_argument);
  EXPECT_THROW(dir_for_ref("/home/u/proj", "channel/.."), std::invalid_argument);
}

TEST(ScopeDir, ReferencesSourcesAndFileNames) {
  const std::string proj = "/p/.tamberlow/memory";
  const std::string user = test_data_root() + "/memory/user";
  EXPECT_EQ(dir_for_ref("/p", "project"), proj);
  EXPECT_EQ(dir_for_ref("/p", "user"), user);
  EXPECT_FALSE(dir_for_ref("", "project").empty());
  EXPECT_EQ(project_memory_dir("/p"), proj);

  auto sources = resolve_sources("/p", "project");
  // The user source is listed only while its directory can be read, so this count also depends on
  // the test's data root being readable.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].scope, "project");
  EXPECT_EQ(sources[0].dir, proj);
  EXPECT_EQ(sources[1].scope, "user");
  EXPECT_EQ(sources[1].dir, user);
  EXPECT_EQ(resolve_sources("/p", "user").size(), 1u);
  EXPECT_THROW(resolve_sources("/p", "everyone"), std::invalid_argument);

  EXPECT_EQ(jsonl_path(proj), proj + "/memory.jsonl");
  EXPECT_EQ(core_path(proj), proj + "/core.md");
  EXPECT_EQ(view_path(proj), proj + "/memory.md");
  EXPECT_EQ(assoc_path(proj), proj + "/assoc.jsonl");
  EXPECT_EQ(uses_path(jsonl_path(proj)), proj + "/uses.jsonl");
  EXPECT_THROW(jsonl_path(""), std::invalid_argument);
  EXPECT_THROW(uses_path(""), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::entry_vault::test
