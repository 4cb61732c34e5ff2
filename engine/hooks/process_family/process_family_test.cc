#include "engine/hooks/process_family/process_family.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlow::process_family {
namespace {

using base::Json;

pid_t reaped_child_pid() {
  pid_t c = fork();
  if (c == 0) _exit(0);
  int st = 0;
  waitpid(c, &st, 0);
  return c;
}

TEST(PidAlive, IdsThatNameNoProcessAreFalseWithoutProbing) {
  // -1 and anything that would narrow to it must never reach kill().
  for (long long id : {0LL, -1LL, -12345LL, LLONG_MIN, (1LL << 32) - 1, 1LL << 32, LLONG_MAX,
                       static_cast<long long>(INT_MAX) + 1}) {
    EXPECT_FALSE(pid_alive(id)) << id;
  }
  EXPECT_FALSE(pid_alive(static_cast<long long>(reaped_child_pid())));
}

TEST(PidAlive, RunningProcesses) {
  EXPECT_TRUE(pid_alive(static_cast<long long>(getpid())));
  EXPECT_TRUE(pid_alive(1LL));  // init: ours to signal as root, someone else's otherwise
}

TEST(PidAlive, ProcessOfAnotherUserCountsAsRunning) {
  if (geteuid() != 0) {
    // Not root: init belongs to someone else, so the probe is refused.
    errno = 0;
    ASSERT_NE(kill(1, 0), 0);
    ASSERT_EQ(errno, EPERM);
    EXPECT_TRUE(pid_alive(1LL));
    return;
  }
  // As root: a child that became "nobody" probes us, its root-owned parent.
  pid_t parent = getpid();
  pid_t c = fork();
  if (c == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (kill(parent, 0) == 0 || errno != EPERM) _exit(4);
    _exit(pid_alive(static_cast<long long>(parent)) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(c, &st, 0), c);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(PidAlive, JsonValuesConvertLikeNumbers) {
  const long long me = getpid();
  struct Case {
    Json v;
    bool alive;
  } cases[] = {
      {Json(me), true},
      {Json(static_cast<unsigned long long>(me)), true},
      {Json(static_cast<double>(me) + 0.9), true},  // a fraction is cut, not rounded
      {Json(true), true},                            // true is pid 1
      {Json(false), false},
      {Json(0.99), false},
      {Json(-0.5), false},
      {Json(-1.0), false},
      {Json(1e30), false},
      {Json(-1e30), false},
      {Json(std::numeric_limits<double>::infinity()), false},
      {Json(std::numeric_limits<unsigned long long>::max()), false},
      {Json(static_cast<unsigned long long>(UINT_MAX)), false},  // would be -1 as a 32-bit pid
  };
  for (const auto& c : cases) EXPECT_EQ(pid_alive(c.v), c.alive) << c.v.dump();
}

TEST(PidAlive, ValuesThatAreNotNumbersAreRefused) {
  for (const Json& v : {Json(nullptr), Json("123"), Json::array({1}), Json::object(),
                        Json(std::numeric_limits<double>::quiet_NaN())}) {
    EXPECT_THROW(pid_alive(v), std::invalid_argument) << v.dump();
  }
}

// A child leads a new group, starts a grandchild, then kills its group: both
// must end by SIGKILL while this test process (outside the group) lives on.
TEST(ProcessGroup, KillGroupEndsTheWholeFamilyIncludingTheCaller) {
  // Orphaned grandchildren come back to us so they can be reaped and seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t leader = fork();
  if (leader == 0) {
    close(fds[0]);
    if (!become_group_leader([](const std::string&) { _exit(5); })) _exit(2);
    if (getpgid(0) != getpid()) _exit(3);
    pid_t g = fork();
    if (g == 0) {
      for (;;) pause();
    }
    if (write(fds[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g)) _exit(4);
    kill_group();
    _exit(6);  // not reached when the group was killed
  }
  close(fds[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);

  int st = 0;
  ASSERT_EQ(waitpid(leader, &st, 0), leader);
  ASSERT_TRUE(WIFSIGNALED(st)) << "leader exited with " << WEXITSTATUS(st);
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  ASSERT_EQ(waitpid(grandchild, &st, 0), grandchild);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  EXPECT_FALSE(pid_alive(static_cast<long long>(grandchild)));
  EXPECT_TRUE(pid_alive(static_cast<long long>(getpid())));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessGroup, LeaderWithoutLogCallableIgnoresTheWindowsSwitch) {
  pid_t c = fork();
  if (c == 0) {
    setenv("TAMBERLOW_NO_PROCESS_FAMILY", "1", 1);
    _exit(become_group_leader() && getpgid(0) == getpid() ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(c, &st, 0), c);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace tamberlow::process_family
