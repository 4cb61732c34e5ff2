#include "engine/hooks/recall_daemon/daemon/loops.h"

#include "engine/base/process.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

namespace tamberlow::recall_daemon {
namespace {

TEST(ConsolidationPass, RunsOnlyOnceARootWasSeenAndLogsTheTotals) {
  MemoryEngine engine;
  tamberlow::testing::StderrCapture err;
  EXPECT_FALSE(consolidation_pass(engine));
  engine.for_tests().state.add_seen_root("/p");
  EXPECT_TRUE(consolidation_pass(engine));
  EXPECT_EQ(err.text(),
            "tamberlow-memory: consolidated {'scopes': 0, 'merged': 0, 'pruned': 0, 'reinforced': 0, "
            "'decayed': 0, 'insights': 0}\n");
}

TEST(OrphanedLlmPids, OnlyOurOwnOrphansWithTheMarker) {
  const std::string listing =
      "  PID  PPID   UID COMMAND\n"
      " 4242     1  1000 /opt/tamberlow-llm/server -m /m/model.gguf --port 9\n"  // yes
      "   77     1  1000   /x/tamberlow-llm-bin   -m  a  b\n"                     // yes, blanks kept
      " 4243     2  1000 /opt/tamberlow-llm/server\n"                              // another parent
      " 4244     1  1000 /opt/llama/server -m /m/model.gguf\n"                     // no marker
      " 4245     1     0 /opt/tamberlow-llm/server\n"                              // another user
      " 4246    11  1000 tamberlow-llm\n"                                          // parent 11, not 1
      "    1     1  1000 tamberlow-llm\n"                                          // init
      "   -1     1  1000 tamberlow-llm\n"                                          // every process
      "    0     1  1000 tamberlow-llm\n"                                          // our group
      "  500     1  1000 tamberlow-llm\n"                                          // ourselves
      "  abc     1  1000 tamberlow-llm\n"
      " 4247     1  1000\n"                                                        // no command
      "\n";
  EXPECT_EQ(orphaned_llm_pids(listing, 1000, 500), (std::vector<pid_t>{4242, 77}));
  EXPECT_TRUE(orphaned_llm_pids("  PID  PPID   UID COMMAND\n", 1000, 500).empty());
  EXPECT_TRUE(orphaned_llm_pids("", 1000, 500).empty());
}

// A real orphan: a program whose path holds the marker, started by a shell
// that exits at once, gets SIGTERM; one without the marker does not.
TEST(ReapOrphanedLlm, TerminatesMarkedOrphansOnly) {
  tamberlow::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("tamberlow-llm"));
  std::filesystem::create_directories(dir.file("plain"));
  const std::string sleep_bin = base::which("sleep");
  ASSERT_FALSE(sleep_bin.empty());
  std::filesystem::copy_file(sleep_bin, dir.file("tamberlow-llm/sleep"));
  std::filesystem::copy_file(sleep_bin, dir.file("plain/sleep"));
  // The orphans sleep far past the test's own caps, so the one left alone
  // is still there when it is checked.
  auto start_orphan = [&](const std::string& bin) {
    const base::RunResult r = base::run_capture(
        {"sh", "-c", "\"$0\" 3600 </dev/null >/dev/null 2>&1 & echo $!", bin}, std::chrono::seconds(60));
    return static_cast<pid_t>(std::stol(r.out));
  };
  const pid_t marked = start_orphan(dir.file("tamberlow-llm/sleep"));
  const pid_t plain = start_orphan(dir.file("plain/sleep"));
  const auto adopted = [](pid_t pid) {
    const base::RunResult ps =
        base::run_capture({"ps", "-o", "ppid=", "-p", std::to_string(pid)}, std::chrono::seconds(60));
    return base::parse_int(ps.out) == 1;
  };
  if (!tamberlow::testing::wait_until([&] { return adopted(marked) && adopted(plain); }, 60.0)) {
    ::kill(marked, SIGKILL);
    ::kill(plain, SIGKILL);
    GTEST_SKIP() << "orphans are not handed to process 1 on this machine";
  }
  // A reaper whose listing took longer than its 5 s gives up for that call
  // (a loaded machine can make it so); the daemon calls it again at its next
  // start, and so does the test, until the marked orphan has ended.
  const bool gone = tamberlow::testing::wait_until(
      [&] {
        _reap_orphaned_llm();
        return tamberlow::testing::wait_until([&] { return testing::process_gone(marked); }, 10.0);
      },
      120.0);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(testing::process_gone(plain));
  if (!gone) ::kill(marked, SIGKILL);
  ::kill(plain, SIGKILL);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
