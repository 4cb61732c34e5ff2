#include "engine/base/process.h"

#include "engine/testing/testing.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::base {
namespace {

using std::chrono::milliseconds;

const milliseconds kShort{10000};

TEST(RunCapture, ExitCodesAndStreams) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  } cases[] = {
      {{"true"}, 0, "", ""},
      {{"sh", "-c", "exit 3"}, 3, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 1"}, 1, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {{"printf", "%s|%s", "a b", "$HOME;`x`"}, 0, "a b|$HOME;`x`", ""},  // no shell in between
  };
  for (const auto& c : cases) {
    auto r = run_capture(c.argv, kShort);
    EXPECT_TRUE(r.started) << c.argv[0];
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.code) << c.argv.back();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunCapture, FeedsInputWithoutDeadlockOrSigpipe) {
  auto r = run_capture({"cat"}, kShort, {}, std::string("hello\n"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hello\n");

  // Larger than any pipe buffer in both directions at once.
  std::string big(3 << 20, 'x');
  r = run_capture({"cat"}, kShort, {}, big);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), big.size());

  // A child that never reads: the broken pipe must not kill us.
  r = run_capture({"true"}, kShort, {}, big);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);

  r = run_capture({"cat"}, kShort, {}, std::string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");

  // A stdin pipe asked for without input reads as an empty stream.
  SpawnOptions piped;
  piped.in = Stdio::kPipe;
  r = run_capture({"cat"}, kShort, piped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunCapture, TimeoutKillsAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_capture({"sh", "-c", "echo $$; exec sleep 30"}, milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(20));  // the time-out ended it, not the sleep
  pid_t pid = std::stoi(r.out);
  // Reaped, not a zombie: the pid no longer exists for us.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Spawn, ChildSeesOnlyStandardDescriptors) {
  // Descriptors opened without close-on-exec must still not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_GE(leaky, 0);
  auto r = run_capture({"sh", "-c", "ls /proc/$$/fd"}, kShort);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0\n1\n2\n");
  // Same with stdin fed through a pipe.
  r = run_capture({"sh", "-c", "ls /proc/$$/fd"}, kShort, {}, std::string("x"));
  EXPECT_EQ(r.out, "0\n1\n2\n");
  close(leaky);
  close(p[0]);
  close(p[1]);
}

TEST(Spawn, CleanSignalStateInChild) {
  // The parent ignores one signal and blocks another; the child starts clean.
  struct sigaction ign {}, old_act {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &old_act);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto r = run_capture({"cat", "/proc/self/status"}, kShort);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_act, nullptr);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << r.out;
}

TEST(Spawn, MissingProgramIsNotStarted) {
  testing::TempDir dir;
  const std::string not_exec = dir.write("script.sh", "#!/bin/sh\necho hi\n");
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"tamberlow-no-such-program"}, {dir.file("missing")}, {not_exec}, {}}) {
    EXPECT_FALSE(spawn(argv).has_value());
    auto r = run_capture(argv, kShort);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exit_code, -1);
  }
  // A folder that does not exist as working directory fails the start too.
  SpawnOptions opts;
  opts.cwd = dir.file("nowhere");
  EXPECT_FALSE(spawn({"true"}, opts).has_value());
}

TEST(Spawn, EnvironmentAndWorkingDirectory) {
  testing::EnvGuard guard;
  guard.set("TAMBERLOW_PROC_TEST", "inherited");
  SpawnOptions opts;
  opts.env_set["EXTRA"] = "x y";
  auto r = run_capture({"sh", "-c", "echo \"$TAMBERLOW_PROC_TEST|$EXTRA\""}, kShort, opts);
  EXPECT_EQ(r.out, "inherited|x y\n");

  // A replaced environment holds exactly what was given; its PATH finds the program.
  SpawnOptions only;
  only.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"PATH", "/usr/bin:/bin"}};
  only.env_set["ADDED"] = "2";
  r = run_capture({"env"}, kShort, only);
  EXPECT_EQ(r.out, "ADDED=2\nONLY=1\nPATH=/usr/bin:/bin\n");

  testing::TempDir dir;
  SpawnOptions in_dir;
  in_dir.cwd = dir.path();
  r = run_capture({"pwd", "-P"}, kShort, in_dir);
  char* real = realpath(dir.path().c_str(), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\n");

  // A folder held by its descriptor: the child starts in that very folder,
  // renamed since and another made at its old path.
  ASSERT_EQ(::mkdir(dir.file("held").c_str(), 0700), 0);
  const int held = ::open(dir.file("held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::rename(dir.file("held").c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("held").c_str(), 0700), 0);
  SpawnOptions in_held;
  in_held.cwd = dir.file("held");
  in_held.cwd_fd = held;
  r = run_capture({"pwd", "-P"}, kShort, in_held);
  EXPECT_EQ(r.out, std::string(real) + "/moved\n");
  EXPECT_EQ(::fcntl(held, F_GETFD), FD_CLOEXEC);  // still ours, open
  ::close(held);
  free(real);
}

// Fields 5 and 6 of /proc/<pid>/stat: process group and session.
std::pair<long, long> group_and_session(const std::string& stat) {
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0;
  in >> state >> ppid >> pgrp >> sid;
  return {pgrp, sid};
}

TEST(Spawn, SessionAndGroup) {
  SpawnOptions session;
  session.out = Stdio::kPipe;
  session.new_session = true;
  auto child = spawn({"cat", "/proc/self/stat"}, session);
  ASSERT_TRUE(child);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(child->out_fd, buf, sizeof buf)) > 0) out.append(buf, n);
  EXPECT_EQ(child->wait(), 0);
  child->close_pipes();
  EXPECT_EQ(group_and_session(out), std::make_pair(long(child->pid), long(child->pid)));

  SpawnOptions group;
  group.new_group = true;
  auto r = run_capture({"cat", "/proc/self/stat"}, kShort, group);
  auto [pgrp, sid] = group_and_session(r.out);
  EXPECT_EQ(sid, getsid(0));
  EXPECT_NE(pgrp, getpgrp());
}

// The death signal follows the thread that forked: a child that must live
// as long as the process outlives the short thread that asked for it, and
// one tied to such a thread dies with it.
TEST(Spawn, DeathSignalFollowsTheSpawningThread) {
  std::optional<Child> lasting, tied;
  std::thread([&] {
    lasting = spawn_lasting({"sleep", "30"});
    SpawnOptions o;
    o.die_with_parent = true;
    tied = spawn({"sleep", "30"}, o);
  }).join();
  ASSERT_TRUE(lasting && tied);
  EXPECT_EQ(tied->wait(), 128 + SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(lasting->poll());
  EXPECT_TRUE(lasting->signal(SIGKILL));
  EXPECT_EQ(lasting->wait(), 128 + SIGKILL);
}

// A child that leads a group of its own: the processes it started are its
// group's members, each named with its start time; a signal to the group
// reaches them all, and its end is seen without collecting it.
TEST(Child, LeadsAGroupThatEndsAsOne) {
  testing::TempDir dir;
  const std::string file = dir.write("followed", "");
  SpawnOptions group;
  group.new_group = true;
  auto child = spawn({"sh", "-c", "tail -f \"$0\" & tail -f \"$0\"; wait", file}, group);
  ASSERT_TRUE(child);
  std::vector<ProcessId> members;
  ASSERT_TRUE(testing::wait_until([&] {
    members = process_group_members(child->pid);
    return members.size() == 3;
  }, 60.0)) << members.size();
  for (const ProcessId& m : members) EXPECT_EQ(process_start_ticks(m.pid), m.start) << m.pid;
  EXPECT_TRUE(std::any_of(members.begin(), members.end(), [&](const ProcessId& m) { return m.pid == child->pid; }));
  EXPECT_TRUE(process_group_members(getpgrp()).size() >= 1);  // ours, which it left
  EXPECT_FALSE(std::any_of(members.begin(), members.end(), [](const ProcessId& m) { return m.pid == getpid(); }));
  EXPECT_TRUE(process_group_members(-1).empty());
  EXPECT_TRUE(process_group_members(1).empty());

  EXPECT_FALSE(child->has_ended());
  EXPECT_TRUE(child->signal_group(SIGKILL));
  EXPECT_TRUE(testing::wait_until([&] { return child->has_ended(); }, 60.0));
  EXPECT_FALSE(child->reaped);  // seen, not collected
  EXPECT_TRUE(testing::wait_until([&] { return process_group_members(child->pid).size() <= 1; }, 60.0));
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  EXPECT_FALSE(child->signal_group(SIGKILL));  // its id may be another's now
}

TEST(Child, NeverSignalsOnceReaped) {
  auto child = spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->poll());
  EXPECT_TRUE(child->signal(SIGTERM));
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
  EXPECT_TRUE(child->poll());
  EXPECT_FALSE(child->signal(SIGKILL));
  EXPECT_EQ(child->wait(), 128 + SIGTERM);  // stable after reaping
}

TEST(Which, FindsProgramsOnPath) {
  std::string sh = which("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh[0], '/');
  EXPECT_EQ(which(sh), sh);
  EXPECT_EQ(which("tamberlow-no-such-program"), "");
  EXPECT_EQ(which("/tmp"), "");  // a folder is not a program
  testing::EnvGuard guard;
  guard.set("PATH", "/nonexistent");
  EXPECT_EQ(which("sh"), "");
}

}  // namespace
}  // namespace tamberlow::base
