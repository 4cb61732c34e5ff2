/*
 * Checks the editor detection and the ancestor walk against scripted processes instead of the real
 * process tree. Each FakePs row gives a pid, its parent and its command, and a scripted tree
 * starts at the test's real parent because the walk itself starts at getppid. The cases cover
 * which ancestor is chosen, how its kind is decided and the ways in which the walk ends.
 */
#include "engine/hooks/_statedir/test_support.h"

#include <unistd.h>

namespace tamberlow::statedir::test {
namespace {

class HostProcessTest : public StateDirTest {
 protected:
  const long long parent = ::getppid();
};

TEST_F(HostProcessTest, HostedInVscodeByEnvironment) {
  // Holds only while the fixture leaves TERM_PROGRAM and the VSCODE_ variables of the surrounding
  // shell out of the environment.
  EXPECT_FALSE(hosted_in_vscode());
  // The value must match exactly, so a different case or a longer name is refused.
  for (const char* v : {"VSCode", "vscode-insiders", "iTerm.app"}) {
    env.set("TERM_PROGRAM", v);
    EXPECT_FALSE(hosted_in_vscode()) << v;
  }
  env.set("VSCODE_PID", "");  // the name alone counts
  EXPECT_TRUE(hosted_in_vscode());
  env.unset("VSCODE_PID");
  env.set("TERM_PROGRAM", "vscode");
  EXPECT_TRUE(hosted_in_vscode());
}

TEST_F(HostProcessTest, NearestHostWinsAndTheChainGoesOn) {
  FakePs ps(env, {{parent, 9001, "/bin/zsh"},
                  {9001, 9002, "node /home/u/.vscode/extensions/anthropic.claude-code-1.0/claude"},
                  {9002, 9003, "/usr/local/bin/claude --resume"},
                  {9003, 1, "/usr/share/code/code"}});
  const HostAncestry got = _claude_ancestor();
  EXPECT_EQ(got.pid, 9001);
  EXPECT_EQ(got.kind, "panel");
  EXPECT_EQ(got.ancestors, (std::vector<long long>{parent, 9001, 9002, 9003}));
  // The parent of 9003 is 1, which ends the walk before a fifth call.
  EXPECT_EQ(ps.calls(), 4);
}

TEST_F(HostProcessTest, HostKinds) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/bin/claude --resume", "cli"},
      {"node /opt/ANTHROPIC.CLAUDE-CODE/cli.js", "panel"},  // compared lower-cased
      {"/home/u/.vscode/extensions/x/Claude", "panel"},
      {"reclaudeify", "cli"},  // any occurrence counts
  };
  for (const auto& [command, kind] : cases) {
    // Parent pid 1 ends the walk after this row, so each command is judged alone.
    FakePs ps(env, {{parent, 1, command}});
    const HostAncestry got = _claude_ancestor();
    EXPECT_EQ(got.pid, parent) << command;
    EXPECT_EQ(got.kind, kind) << command;
  }
}

TEST_F(HostProcessTest, WalkEndsQuietly) {
  {
    FakePs ps(env, {{parent, 9001, "/bin/bash"}, {9001, 1, "init-ish"}});
    const HostAncestry got = _claude_ancestor();
    EXPECT_EQ(got.pid, std::nullopt);
    EXPECT_EQ(got.kind, std::nullopt);
    EXPECT_EQ(got.ancestors, (std::vector<long long>{parent, 9001}));
  }
  {
    // ps knows the parent but not the grandparent; a bad parent field ends it too.
    FakePs ps(env, {{parent, 9001, "/bin/bash"}});
    // 9001 has no row, yet it is listed because a pid is recorded before ps is asked about it.
    EXPECT_EQ(_claude_ancestor().ancestors, (std::vector<long long>{parent, 9001}));
  }
  {
    tamberlow::testing::TempDir empty;
    env.set("PATH", empty.path());  // no ps at all
    const HostAncestry got = _claude_ancestor();
    EXPECT_EQ(got.pid, std::nullopt);
    EXPECT_EQ(got.ancestors, (std::vector<long long>{parent}));
  }
}

TEST_F(HostProcessTest, DeepTreeStopsAfterFifteen) {
  std::vector<FakePs::Row> rows{{parent, 10000, "sh"}};
  for (long long p = 10000; p < 10040; ++p) rows.push_back({p, p + 1, "sh"});
  FakePs ps(env, rows);
  const HostAncestry got = _claude_ancestor();
  EXPECT_EQ(got.ancestors.size(), 15u);
  // The levels record the parent and then 10000 to 10013, so 1 + 14 = 15. The rows reach 10039, so
  // the limit ends the walk and not a lack of data.
  EXPECT_EQ(got.ancestors.back(), 10013);
  EXPECT_EQ(got.pid, std::nullopt);
}

}  // namespace
}  // namespace tamberlow::statedir::test
