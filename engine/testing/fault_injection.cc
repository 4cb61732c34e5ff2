#include "engine/testing/fault_injection.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::testing {

namespace {

ChildEnd reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ChildEnd::kFailed;
  }
  if (WIFSIGNALED(status)) return ChildEnd::kKilled;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::kExited : ChildEnd::kFailed;
}

pid_t fork_body(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  try {
    body();
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

ChildEnd run_child(const std::function<void()>& body) {
  const pid_t pid = fork_body(body);
  return pid < 0 ? ChildEnd::kFailed : reap(pid);
}

ChildEnd run_child_killed_after(const std::function<void()>& body, std::chrono::microseconds delay) {
  const pid_t pid = fork_body(body);
  if (pid < 0) return ChildEnd::kFailed;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);  // harmless when it has ended: it stays a zombie until reaped
  return reap(pid);
}

std::vector<ChildEnd> run_children_together(const std::vector<ChildRun>& runs) {
  // Every child waits for the end of this pipe, which comes once the last
  // one is forked and the parent lets go of its writing end.
  int gate[2];
  if (::pipe(gate) != 0) return std::vector<ChildEnd>(runs.size(), ChildEnd::kFailed);
  std::vector<pid_t> pids;
  for (const ChildRun& run : runs) {
    pids.push_back(fork_body([&] {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::close(gate[0]);
      run.body();
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::size_t> killed;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].killed_after && pids[i] > 0) killed.push_back(i);
  }
  std::sort(killed.begin(), killed.end(), [&](std::size_t a, std::size_t b) { return *runs[a].killed_after < *runs[b].killed_after; });
  for (const std::size_t i : killed) {
    std::this_thread::sleep_until(start + *runs[i].killed_after);
    ::kill(pids[i], SIGKILL);  // harmless when it has ended: it stays a zombie until reaped
  }
  std::vector<ChildEnd> ends;
  for (const pid_t pid : pids) ends.push_back(pid < 0 ? ChildEnd::kFailed : reap(pid));
  return ends;
}

void die_here() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace tamberlow::testing
