/*
 * Answers questions about other processes from their /proc entries, keeping no state between
 * calls. The single-pid lookups turn a failed read into nullopt. The scan walks /proc, narrows it
 * to the effective user's processes, and only then streams each environment through the entry
 * matcher. A process may vanish between two steps, so a failed step skips that process and the
 * scan goes on.
 */
#include "engine/base/process_look.h"

#include "engine/base/value.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {

namespace {

std::string proc_entry(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + what; }

// Whether the environment file of /proc open at `fd` holds `name` with a
// value `match` accepts. An environment is at most a few megabytes
// (ARG_MAX); an entry is taken whole however many reads it spans.
bool env_file_holds(int fd, std::string_view name, const std::function<bool(std::string_view)>& match) {
  std::string entry;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      // Entries end in NUL, so bytes after the last NUL are never tested.
      if (buf[i] != '\0') {
        entry.push_back(buf[i]);
        continue;
      }
      const std::string_view e(entry);
      // The size test keeps the index in range, and the '=' rejects longer names: for PATH,
      // "PATHX=1" fails while "PATH=/bin" hands "/bin" to `match`.
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=' && match(e.substr(name.size() + 1))) {
        return true;
      }
      entry.clear();
    }
  }
}

}  // namespace

std::optional<uid_t> process_user(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  struct stat st {};
  if (::stat(proc_entry(pid, "").c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<std::string> process_program(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::readlink(proc_entry(pid, "/exe").c_str(), buf, sizeof buf);
  // readlink cuts a long target silently, so a full buffer counts as failure; 4095 bytes is the
  // longest accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string out(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

std::vector<ProcessId> processes_with_env(std::string_view name, const std::function<bool(std::string_view)>& match) {
  std::vector<ProcessId> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const uid_t self = ::geteuid();
  while (const dirent* e = ::readdir(proc)) {
    const std::optional<long long> pid = parse_int(e->d_name);
    // The cast comparison drops numbers that pid_t cannot hold.
    if (!pid || *pid <= 1 || *pid != static_cast<pid_t>(*pid)) continue;
    const pid_t p = static_cast<pid_t>(*pid);
    const std::optional<unsigned long long> start = process_start_ticks(p);
    // A nullopt user compares unequal to `self`, so a process already gone is skipped here.
    if (!start || process_user(p) != self) continue;
    const int fd = ::open(proc_entry(p, "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool holds = env_file_holds(fd, name, match);
    ::close(fd);
    if (holds) out.push_back({p, *start});
  }
  ::closedir(proc);
  return out;
}

}  // namespace tamberlow::base
