#include "engine/testing/fault_injection.h"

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

void die_here() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace tamberlow::testing
