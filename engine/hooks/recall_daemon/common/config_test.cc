#include "engine/hooks/recall_daemon/common/config.h"

#include "engine/base/process.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <set>

namespace tamberlow::recall_daemon {
namespace {

TEST(ExtractParallel, ParsesTheVariableWithItsDefaultsAndFloor) {
  struct Case {
    const char* value;
    std::optional<int> want;
  } cases[] = {
      {nullptr, 2}, {"", 2},  {" 3 ", 3}, {"+4", 4},   {"1", 1},
      {"0", 1},     {"-5", 1}, {"3.5", std::nullopt}, {"four", std::nullopt}, {"99999999999", INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_extract_parallel(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// The start-up error goes through a real daemon process: a bad value must
// stop it before it serves, with a line on standard error.
TEST(ExtractParallel, NonWholeNumberStopsTheDaemonAtStartUp) {
  base::SpawnOptions opts;
  opts.out = base::Stdio::kPipe;
  opts.err = base::Stdio::kPipe;
  opts.env_set = {{"TAMBERLOW_EXTRACT_PARALLEL", "3.5"}};
  base::RunResult bad = base::run_capture({RECALL_DAEMON_BIN}, std::chrono::seconds(20), opts);
  ASSERT_TRUE(bad.started);
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("tamberlow-memory: TAMBERLOW_EXTRACT_PARALLEL must be a whole number"), std::string::npos)
      << bad.err;

  // A good value lets start-up go on (here to the usage line: no socket path).
  opts.env_set = {{"TAMBERLOW_EXTRACT_PARALLEL", " 3 "}, {"TAMBERLOW_MEMORY_SOCK", ""}};
  base::RunResult good = base::run_capture({RECALL_DAEMON_BIN}, std::chrono::seconds(20), opts);
  EXPECT_EQ(good.exit_code, 2) << good.err;
  EXPECT_EQ(good.err, "usage: recall_daemon <socket-path>\n");
}

TEST(LexStop, HoldsExactly99LowerCaseWords) {
  const auto& stop = kLexStop();
  EXPECT_EQ(stop.size(), 99u);
  EXPECT_TRUE(stop.contains("what's"));
  EXPECT_TRUE(stop.contains("agents"));
  EXPECT_FALSE(stop.contains("What"));
  EXPECT_FALSE(stop.contains("error"));
}

TEST(PausedOps, AreTheFourteenMemoryOps) {
  const std::set<std::string_view> paused(kPausedOps.begin(), kPausedOps.end());
  EXPECT_EQ(paused.size(), 14u);
  EXPECT_TRUE(paused.contains("retrieve"));
  EXPECT_TRUE(paused.contains("file_brief"));
  EXPECT_FALSE(paused.contains("stats"));
  EXPECT_FALSE(paused.contains("remember"));
}

}  // namespace
}  // namespace tamberlow::recall_daemon
