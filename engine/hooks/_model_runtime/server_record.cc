// The record of started model servers on disk, so that servers a daemon left
// behind when it was killed outright (SIGKILL, an out-of-memory kill, an
// abort) are stopped by the next daemon that starts on the same data root.
//
// One JSON object per line: the daemon's pid and start time, the process's
// pid, start time and program, and the process group it was recorded in
// (the server's own: its pid; a process its server started, a wrapper's
// server: the server's pid). A pid names a process only together with its
// start time, since pids are reused; a line whose process has another start
// time now is someone else's and is never signalled. A process is ended
// only while it is still a model server this user's daemon started: it runs
// as this daemon's user and runs the program the line names; a group only
// while such a process is still in it. What a server's program made out of
// its group (a session of its own) carries the server's mark, which names
// the daemon (server_mark.h): the processes of a dead daemon's marks go too.
// Every daemon on the data root shares the file, this user's own regular
// file never reached through a link, under an flock; each rewrite keeps
// the lines of daemons still running.

#include "engine/hooks/_model_runtime/model_runtime.h"

#include "engine/base/fd_write.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/log.h"
#include "engine/base/own_file.h"
#include "engine/base/process_look.h"
#include "engine/base/state_folder.h"
#include "engine/hooks/_model_runtime/server_mark.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::model_runtime {

namespace {

struct Entry {
  long long daemon = 0;
  unsigned long long daemon_start = 0;
  long long pid = 0;
  unsigned long long start = 0;
  std::optional<long long> group;  // absent in lines of older builds
  std::string exe;                 // the program; empty in lines of older builds
};

std::mutex g_record_mu;
std::string* g_record_path = nullptr;  // set once, never freed

bool same_process(long long pid, unsigned long long start) {
  if (pid <= 1 || pid != static_cast<pid_t>(pid)) return false;
  const std::optional<unsigned long long> now = base::process_start_ticks(static_cast<pid_t>(pid));
  return now && *now == start;
}

// The entries of the record open at `fd`, read a line at a time: a line
// longer than any entry (a hole a crash left) is passed over unread and
// said once, and goes with the rewrite.
std::vector<Entry> read_entries(int fd, const std::string& path) {
  std::vector<Entry> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  base::PassedOver passed;
  base::each_line(
      fd, 0, static_cast<std::int64_t>(st.st_size), base::RECORD_LINE_MAX,
      [&](std::string_view line, std::int64_t) {
        const std::optional<base::Json> v = base::parse_json(line);
        if (!v || !v->is_object()) return;  // a line cut by a crash
        try {
          Entry e{v->at("daemon").get<long long>(), v->at("daemon_start").get<unsigned long long>(),
                  v->at("pid").get<long long>(), v->at("start").get<unsigned long long>(), std::nullopt, {}};
          if (const base::Json* g = base::find(*v, "group"); g != nullptr && !g->is_null()) {
            e.group = g->get<long long>();
          }
          if (const base::Json* x = base::find(*v, "exe"); x != nullptr && x->is_string()) {
            e.exe = x->get<std::string>();
          }
          out.push_back(e);
        } catch (const std::exception&) {
        }
      },
      passed);
  base::say_passed_over(path, passed, "server entry");
  return out;
}

// Runs `change` on the entries of the record at `path` under an exclusive
// flock and writes the result back, unless `change` says it changed
// nothing. False when the file cannot be had.
bool update_record(const std::string& path, const std::function<bool(std::vector<Entry>&)>& change) {
  const int fd = base::open_own_file(path, O_RDWR | O_CREAT | O_CLOEXEC);
  if (fd < 0) {
    base::log_once(base::own_file_problem(path, errno) + ": the model servers this daemon starts are not recorded");
    return false;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  std::vector<Entry> entries = read_entries(fd, path);
  if (!change(entries)) {
    ::close(fd);  // releases the flock
    return true;
  }
  std::string out;
  for (const Entry& e : entries) {
    base::Json line{{"daemon", e.daemon}, {"daemon_start", e.daemon_start}, {"pid", e.pid}, {"start", e.start}};
    if (e.group) line["group"] = *e.group;
    if (!e.exe.empty()) line["exe"] = e.exe;
    out += base::dump_compact(line) + "\n";
  }
  bool ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
  ok = ok && (out.empty() || base::write_all(fd, out.data(), out.size()));
  ::close(fd);  // releases the flock
  return ok;
}

// This process as the daemon of a line.
std::optional<Entry> self_entry() {
  const pid_t self = ::getpid();
  const std::optional<unsigned long long> start = base::process_start_ticks(self);
  if (!start) return std::nullopt;
  return Entry{self, *start, 0, 0, std::nullopt, {}};
}

}  // namespace

void set_server_record(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_record_mu);
  if (g_record_path == nullptr) g_record_path = new std::string(path);
}

namespace {

std::optional<std::string> record_path() {
  std::lock_guard<std::mutex> lock(g_record_mu);
  if (g_record_path == nullptr) return std::nullopt;
  return *g_record_path;
}

}  // namespace

void record_started_server(pid_t pid) {
  const std::optional<std::string> path = record_path();
  if (!path) return;
  const std::optional<Entry> self = self_entry();
  const std::optional<unsigned long long> start = base::process_start_ticks(pid);
  const std::optional<std::string> exe = base::process_program(pid);
  if (!self || !start || !exe) return;
  // Lines of this daemon whose process has ended go at the same time.
  update_record(*path, [&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) {
      return e.daemon == self->daemon && e.daemon_start == self->daemon_start && !same_process(e.pid, e.start);
    });
    entries.push_back({self->daemon, self->daemon_start, pid, *start, pid, *exe});
    return true;
  });
}

void record_server_family(pid_t leader) {
  const std::optional<std::string> path = record_path();
  if (!path) return;
  const std::optional<Entry> self = self_entry();
  if (!self) return;
  const std::vector<base::ProcessId> members = base::process_group_members(leader);
  if (members.empty()) return;
  update_record(*path, [&](std::vector<Entry>& entries) {
    bool changed = false;
    for (const base::ProcessId& m : members) {
      const std::optional<std::string> exe = base::process_program(m.pid);
      if (!exe) continue;
      const auto known = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.pid == m.pid && e.start == m.start;
      });
      if (known == entries.end()) {
        entries.push_back({self->daemon, self->daemon_start, m.pid, m.start, leader, *exe});
        changed = true;
      } else if (known->exe != *exe) {
        // Seen before it ran its program (a wrapper's child between its
        // fork and its exec, a wrapper that execs another): the program
        // it runs now is the one to know it by.
        known->exe = *exe;
        changed = true;
      }
    }
    return changed;
  });
}

namespace {

// Why the live process of `e` (its pid and start time checked) is not a
// model server this user's daemon started, in words for the log; nullopt
// when it is one.
std::optional<std::string> not_our_server(const std::string& path, const Entry& e) {
  const pid_t pid = static_cast<pid_t>(e.pid);
  const std::string head = fmt::format("{} names process {} as a model server a daemon of {} started, but ", path, pid,
                                       base::user_called(::geteuid()));
  const std::string tail = ": it is left alone";
  if (const std::optional<uid_t> user = base::process_user(pid); user != ::geteuid()) {
    return head + (user ? "it runs as " + base::user_called(*user) : std::string("its user cannot be read")) + tail;
  }
  if (e.exe.empty()) return head + "the line names no program (a line of an older build)" + tail;
  const std::optional<std::string> exe = base::process_program(pid);
  if (exe != e.exe) {
    return head + fmt::format("it runs {}, not {}", exe ? *exe : std::string("a program that cannot be read"), e.exe) +
           tail;
  }
  return std::nullopt;
}

}  // namespace

int reap_recorded_servers(const std::string& path) {
  int signalled = 0;
  std::vector<DaemonId> dead;  // daemons whose lines went
  update_record(path, [&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) {
      if (same_process(e.daemon, e.daemon_start)) return !same_process(e.pid, e.start);
      dead.emplace_back(e.daemon, e.daemon_start);
      if (!same_process(e.pid, e.start)) return true;
      if (const std::optional<std::string> why = not_our_server(path, e)) {
        base::log_once(*why);
        return true;
      }
      const pid_t pid = static_cast<pid_t>(e.pid);
      // The group it was recorded in is still the one its daemon made
      // while this process, which that daemon started, is in it.
      const bool in_group = e.group && *e.group > 1 && ::getpgid(pid) == *e.group;
      if ((in_group ? ::killpg(static_cast<pid_t>(*e.group), SIGKILL) : ::kill(pid, SIGKILL)) == 0) ++signalled;
      return true;
    });
    return true;
  });
  // What their servers made in a session of its own carries their marks.
  return signalled + end_marked_servers_of(dead);
}

}  // namespace tamberlow::model_runtime
