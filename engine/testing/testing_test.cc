/*
 * Tests the folder, environment and git fixtures, then the kill harness, against the real
 * filesystem, real git and real child processes. The fixture tests for folders and variables use
 * an inner scope, so the effects of the destructors can be checked after it closes. The campaign
 * test has writers append records and acknowledge them, then compares the acknowledged ones with
 * the file.
 */
#include "engine/testing/testing.h"

#include "engine/base/files.h"
#include "engine/testing/kill_harness.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tamberlow::testing {
namespace {

TEST(TempDir, WritesBelowAndRemovesEverything) {
  // Declared outside the block so that the path is still known once the folder is gone.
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
  // One variable starts set and the other unset, which covers both ways of restoring.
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
  // git() returns output untouched, newline included; only commit() trims it.
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "second\nfirst\n");
  EXPECT_THROW(repo.git({"no-such-subcommand"}), std::runtime_error);
}

}  // namespace
}  // namespace tamberlow::testing

namespace tamberlow::testing {
namespace {

// The harness itself: rehearsals come first and count as their lane's
// records, every other round is killed, a check sees only its epoch's
// records, and no process of the campaign outlives it.
TEST(KillCampaign, RehearsesKillsEveryRoundAndLeavesNoProcess) {
  const KillDir dir;
  constexpr int kLanes = 3, kEpoch = 6;
  const auto file_of = [&](int round) {
    // One file per lane and epoch: round 7 gives lane 7 % 3 = 1 and epoch 7 / 6 = 1, so "l1-1".
    return dir.path() + "/l" + std::to_string(round % kLanes) + "-" + std::to_string(round / kEpoch);
  };
  std::vector<int> checked;
  const KillTally tally = run_kill_campaign(
      {.seed = 7, .rounds = 12, .max_delay = std::chrono::microseconds(2000), .lanes = kLanes, .epoch_rounds = kEpoch},
      [&](const Acks& acks, int round) {
        // The loop has no end of its own. Each record is appended before it is acknowledged, so an
        // acknowledged record missing from the file means a lost write.
        for (int n = 0;; ++n) {
          const std::string rec = std::to_string(round) + (rehearsing() ? " r " : " k ") + std::to_string(n);
          base::append_locked(file_of(round), rec + "\n");
          acks.ack(rec);
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        checked.push_back(round);
        const std::string text = base::read_file(file_of(round)).value_or("");
        if (round < kLanes) {
          EXPECT_EQ(acked.size(), static_cast<std::size_t>(kRehearsalAcks)) << round;
        }
        for (const std::string& rec : acked) {
          // stoi stops at the first space, so "4 k 0" yields its round, 4.
          const int of = std::stoi(rec);
          EXPECT_EQ(of % kLanes, round % kLanes) << rec;
          // Round 6 opens epoch 1 in lane 0; a record of round 3, same lane but epoch 0, must not
          // reach its check.
          EXPECT_EQ(of / kEpoch, round / kEpoch) << rec << " round " << round;
          EXPECT_EQ(rec.find(" r ") != std::string::npos, of < kLanes) << rec;
          EXPECT_NE(text.find(rec + "\n"), std::string::npos) << rec;
        }
        return !::testing::Test::HasFailure();
      });
  EXPECT_EQ(tally.rounds, 12);
  EXPECT_EQ(tally.kills, 12);
  EXPECT_GE(tally.acked, 12);  // each kill comes after a first acknowledgement
  std::vector<int> want;
  // Checks run for the 3 rehearsals and the 12 killed rounds, 0 to 14 in order, while the tally
  // counts just the 12.
  for (int r = 0; r < 12 + kLanes; ++r) want.push_back(r);
  EXPECT_EQ(checked, want);
  errno = 0;
  // With WNOHANG a child still running would give 0 and an unreaped one its pid; -1 with ECHILD
  // means no children are left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // every zygote and writer reaped
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tamberlow::testing
