#include "engine/base/process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char** environ;

namespace tamberlow::base {

namespace {

constexpr const char* kDefaultPath = "/bin:/usr/bin";

// False with errno set as exec would set it: ENOENT, EACCES for a folder or
// a file without the right to run it.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  return ::access(path.c_str(), X_OK) == 0;
}

// Empty PATH entries would mean the current folder; we never look there.
// "" with errno set when there is none.
std::string search_path(const std::string& program, const char* path_value) {
  errno = ENOENT;
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  std::string path = path_value ? path_value : kDefaultPath;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  errno = ENOENT;
  return "";
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// --- From here to run_child: code that runs in the forked child, so only
// async-signal-safe calls, no allocation.

[[noreturn]] void child_fail(int err_fd, int code) {
  int e = code;
  ssize_t ignored = ::write(err_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor above 2 except `keep` (the exec-error pipe, which
// is close-on-exec itself).
void close_other_fds(int keep) {
#ifdef SYS_close_range
  bool done = true;
  if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) done = false;
  if (done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  // Old kernels: list /proc/self/fd with raw getdents64 (opendir allocates).
  int dfd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        struct linux_dirent64 {
          unsigned long long d_ino;
          long long d_off;
          unsigned short d_reclen;
          unsigned char d_type;
          char d_name[1];
        };
        auto* d = reinterpret_cast<linux_dirent64*>(buf + off);
        off += d->d_reclen;
        int fd = 0;
        bool num = d->d_name[0] != '\0';
        for (const char* p = d->d_name; *p; ++p) {
          if (*p < '0' || *p > '9') { num = false; break; }
          fd = fd * 10 + (*p - '0');
        }
        if (num && fd > 2 && fd != keep && fd != dfd) ::close(fd);
      }
    }
    ::close(dfd);
    return;
  }
  struct rlimit rl {};
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536) {
    max_fd = static_cast<int>(rl.rlim_cur);
  }
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* cwd;      // nullptr keeps ours
  int cwd_fd;           // a folder to fchdir to; -1 keeps ours
  int stdio_src[3];     // descriptor to put on 0/1/2; -1 inherits
  bool new_session;
  bool new_group;
  bool die_with_parent;
  pid_t parent;         // the spawning process
  int err_fd;           // write end of the exec-error pipe
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Default dispositions first, then an empty mask: the parent blocked every
  // signal around fork, so no handler of ours can run in here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // The error pipe may have landed on 0..2 when the parent had those closed;
  // keep it clear of the dup2 calls below.
  int err_fd = plan.err_fd;
  if (err_fd < 3) {
    err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (err_fd < 0) ::_exit(127);
  }

#if defined(__linux__)
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(err_fd, errno);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }
#endif
  if (plan.new_session && ::setsid() < 0) child_fail(err_fd, errno);
  if (plan.new_group && !plan.new_session && ::setpgid(0, 0) != 0) child_fail(err_fd, errno);

  // Before the descriptors below are moved: a held folder may sit on 0..2.
  if (plan.cwd_fd >= 0 && ::fchdir(plan.cwd_fd) != 0) child_fail(err_fd, errno);

  // Move sources out of 0..2 first so one dup2 cannot clobber another's source.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.stdio_src[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) child_fail(err_fd, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(err_fd, errno);
  }

  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(err_fd, errno);

  close_other_fds(err_fd);
  ::execve(plan.exe, plan.argv, plan.envp);
  child_fail(err_fd, errno);
}

// Writes without letting a closed reader raise SIGPIPE on this thread, even
// when the program has not ignored SIGPIPE.
ssize_t write_nosigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

bool Child::poll() {
  if (reaped) return true;
  if (pid <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    status = st;
    reaped = true;
  } else if (r < 0 && errno == ECHILD) {
    // Reaped elsewhere (or SIGCHLD ignored): the pid is no longer ours.
    reaped = true;
    status = 0;
  }
  return reaped;
}

int Child::wait() {
  if (!reaped && pid > 0) {
    int st = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &st, 0);
      if (r == pid) {
        status = st;
        break;
      }
      if (r < 0 && errno == EINTR) continue;
      st = 0;
      break;
    }
    reaped = true;
  }
  return reaped ? decode_status(status) : -1;
}

bool Child::signal(int sig) {
  // Until it is reaped the pid stays a zombie of ours and cannot be reused.
  if (reaped || pid <= 0) return false;
  return ::kill(pid, sig) == 0;
}

bool Child::signal_group(int sig) {
  // pid 1 would name init's group; 0 or less, ours or every process.
  if (reaped || pid <= 1) return false;
  return ::killpg(pid, sig) == 0;
}

bool Child::has_ended() const {
  if (reaped) return true;
  if (pid <= 0) return false;
  siginfo_t info{};
  // si_pid stays 0 while the child runs.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void Child::close_pipes() {
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
}

std::optional<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) {
    errno = ENOENT;
    return std::nullopt;
  }

  // Environment: the given one (or ours), then the additions on top.
  std::vector<std::string> env_strings;
  const bool custom_env = opts.env.has_value() || !opts.env_set.empty();
  std::string path_value;
  bool have_path = false;
  if (custom_env) {
    std::map<std::string, std::string> env;
    if (opts.env) {
      env = *opts.env;
    } else {
      for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
      }
    }
    for (const auto& [k, v] : opts.env_set) env[k] = v;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    if (auto it = env.find("PATH"); it != env.end()) {
      path_value = it->second;
      have_path = true;
    }
  } else if (const char* p = std::getenv("PATH")) {
    path_value = p;
    have_path = true;
  }

  // The program is looked up on the PATH the child will have, in the parent,
  // so the child only has to exec.
  std::string exe = search_path(argv[0], have_path ? path_value.c_str() : nullptr);
  if (exe.empty()) return std::nullopt;  // errno says why

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (custom_env) {
    for (auto& s : env_strings) cenv.push_back(s.data());
    cenv.push_back(nullptr);
  }

  Child child;
  int child_ends[3] = {-1, -1, -1};
  int null_fd = -1;
  int err_pipe[2] = {-1, -1};
  const int given[3] = {-1, opts.out_to, opts.err_to};
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      if (child_ends[i] != null_fd && child_ends[i] != given[i]) close_fd(child_ends[i]);
    }
    close_fd(null_fd);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
  };
  // Gives up with `err` as errno, whatever the clean-up met.
  auto fail = [&](int err) -> std::optional<Child> {
    cleanup();
    child.close_pipes();
    errno = err;
    return std::nullopt;
  };

  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  int* parent_ends[3] = {&child.in_fd, &child.out_fd, &child.err_fd};
  for (int i = 0; i < 3; ++i) {
    if (given[i] >= 0) {
      child_ends[i] = given[i];
    } else if (modes[i] == Stdio::kNull) {
      if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) return fail(errno);
      child_ends[i] = null_fd;
    } else if (modes[i] == Stdio::kPipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
      // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
      child_ends[i] = i == 0 ? p[0] : p[1];
      *parent_ends[i] = i == 0 ? p[1] : p[0];
    }
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);

  ChildPlan plan{};
  plan.exe = exe.c_str();
  plan.argv = cargv.data();
  plan.envp = custom_env ? cenv.data() : environ;
  plan.cwd = opts.cwd.empty() || opts.cwd_fd >= 0 ? nullptr : opts.cwd.c_str();
  plan.cwd_fd = opts.cwd_fd;
  for (int i = 0; i < 3; ++i) plan.stdio_src[i] = child_ends[i];
  plan.new_session = opts.new_session;
  plan.new_group = opts.new_group;
  plan.die_with_parent = opts.die_with_parent;
  plan.parent = ::getpid();
  plan.err_fd = err_pipe[1];

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  const int fork_errno = errno;
  if (pid == 0) run_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  close_fd(err_pipe[1]);
  if (pid < 0) return fail(fork_errno);

  // EOF on the error pipe means exec succeeded (the pipe closed on exec).
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  cleanup();
  child.pid = pid;
  if (n > 0) {
    child.wait();
    child.close_pipes();
    errno = child_errno;
    return std::nullopt;
  }
  return child;
}

namespace {

// One thread that is never ended: the death signal of a child follows the
// thread that forked it, so children that must live until the process ends
// are forked here.
class LastingSpawner {
 public:
  // nullptr when the thread cannot be started (then again on the next call).
  static LastingSpawner* get() {
    static std::mutex mu;
    static LastingSpawner* one = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    if (one == nullptr) {
      auto* s = new LastingSpawner;
      try {
        std::thread([s] { s->serve(); }).detach();
        one = s;
      } catch (const std::system_error&) {
        delete s;
      }
    }
    return one;
  }

  // errno, on a failure, is the spawning thread's, brought over.
  std::optional<Child> run(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    int err = 0;
    std::packaged_task<std::optional<Child>()> task([&] {
      std::optional<Child> child = spawn(argv, opts);
      err = errno;
      return child;
    });
    std::future<std::optional<Child>> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    std::optional<Child> child = done.get();
    if (!child) errno = err;
    return child;
  }

 private:
  [[noreturn]] void serve() {
    for (;;) {
      std::packaged_task<std::optional<Child>()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::optional<Child>()>> jobs_;
};

}  // namespace

std::optional<Child> spawn_lasting(const std::vector<std::string>& argv, SpawnOptions opts) {
  LastingSpawner* spawner = LastingSpawner::get();
  if (spawner == nullptr) return spawn(argv, opts);
  opts.die_with_parent = true;
  return spawner->run(argv, opts);
}

RunResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const SpawnOptions& opts, std::optional<std::string> input) {
  RunResult result;
  SpawnOptions o = opts;
  o.out = Stdio::kPipe;
  o.err = Stdio::kPipe;
  if (input) o.in = Stdio::kPipe;
  auto spawned = spawn(argv, o);
  if (!spawned) return result;
  Child child = *spawned;
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining_ms = [&]() -> long long {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : left.count();
  };

  std::size_t in_off = 0;
  if (child.in_fd >= 0) {
    // Nothing to send (a pipe asked for without input) is an immediate EOF.
    if (!input || input->empty()) {
      close_fd(child.in_fd);
    } else {
      ::fcntl(child.in_fd, F_SETFL, ::fcntl(child.in_fd, F_GETFL) | O_NONBLOCK);
    }
  }

  bool timed_out = false;
  char buf[65536];
  while (child.out_fd >= 0 || child.err_fd >= 0) {
    long long left = remaining_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (child.out_fd >= 0) { idx_out = nfds; fds[nfds++] = {child.out_fd, POLLIN, 0}; }
    if (child.err_fd >= 0) { idx_err = nfds; fds[nfds++] = {child.err_fd, POLLIN, 0}; }
    if (child.in_fd >= 0) { idx_in = nfds; fds[nfds++] = {child.in_fd, POLLOUT, 0}; }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left > 1000000 ? 1000000 : left));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    };
    drain(idx_out, child.out_fd, result.out);
    drain(idx_err, child.err_fd, result.err);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t n = write_nosigpipe(child.in_fd, input->data() + in_off, input->size() - in_off);
      if (n > 0) in_off += static_cast<std::size_t>(n);
      // A child that stops reading early is not an error of ours.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || in_off >= input->size()) close_fd(child.in_fd);
    }
  }
  close_fd(child.in_fd);

  // Both streams closed: give the child the rest of the time to exit.
  if (!timed_out) {
    int nap_ms = 1;
    while (!child.poll()) {
      long long left = remaining_ms();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(nap_ms, left)));
      nap_ms = std::min(nap_ms * 2, 20);
    }
  }
  if (timed_out) {
    child.signal(SIGKILL);
    result.timed_out = true;
  }
  result.exit_code = child.wait();
  child.close_pipes();
  return result;
}

namespace {

// What process_start_ticks and process_group_members read of a process.
struct ProcStat {
  long long group = 0;            // field 5, pgrp
  unsigned long long start = 0;   // field 22, starttime
};

// A field of /proc/<pid>/stat as a number; nullopt when it is not one.
std::optional<unsigned long long> stat_number(std::string_view field) {
  if (field.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // The command name in parentheses may hold blanks and ")"; fields count
  // from after its last ")": state is field 3, pgrp field 5, starttime
  // field 22.
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return std::nullopt;
  at += 1;
  ProcStat out;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    const std::string_view text = stat.substr(at, end - at);
    if (field == 5 || field == 22) {
      const std::optional<unsigned long long> v = stat_number(text);
      if (!v) return std::nullopt;
      if (field == 5) out.group = static_cast<long long>(*v);
      if (field == 22) out.start = *v;
    }
    at = end;
  }
  return out;
}

}  // namespace

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  const std::optional<ProcStat> st = read_proc_stat(pid);
  if (!st) return std::nullopt;
  return st->start;
}

std::vector<ProcessId> process_group_members(pid_t pgid) {
  std::vector<ProcessId> out;
  if (pgid <= 1) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    const std::optional<unsigned long long> pid = stat_number(e->d_name);
    if (!pid || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) continue;
    const std::optional<ProcStat> st = read_proc_stat(static_cast<pid_t>(*pid));
    if (st && st->group == pgid) out.push_back({static_cast<pid_t>(*pid), st->start});
  }
  ::closedir(proc);
  return out;
}

std::string which(const std::string& program) { return search_path(program, std::getenv("PATH")); }

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tamberlow::base
