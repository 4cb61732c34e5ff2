// One whole run of a program as a host runs it, for benchmarks of programs
// that run once per event: spawned directly (no polling), its input written
// and closed, its output read to the end, its CPU time taken from wait4.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tamberlow::bench {

// One run of the program: payload in, output out, exit status; the CPU time
// the child used goes to `cpu_ms` (it holds up under a loaded machine, where
// wall time mostly measures waiting for a core).
inline int run_once(const char* program, const std::vector<std::string>& env, const std::string& input,
                    std::string* out, double* cpu_ms = nullptr) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that exits without reading its input
  int in[2], outp[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, program, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(outp[1]);
  if (rc != 0) return -1;
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char buf[65536];
  ssize_t n;
  out->clear();
  while ((n = ::read(outp[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
  ::close(outp[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (cpu_ms != nullptr) {
    *cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tamberlow::bench
