// The record of started model servers on disk, so that servers a daemon left
// behind when it was killed outright (SIGKILL, an out-of-memory kill, an
// abort) are stopped by the next daemon that starts on the same data root.
//
// One JSON object per line: the daemon's pid and start time, the server's pid
// and start time. A pid names a process only together with its start time,
// since pids are reused; a line whose server has another start time now is
// someone else's process and is never signalled. Every daemon on the data
// root shares the file under an flock, and each rewrite keeps the lines of
// daemons still running.

#include "engine/hooks/_model_runtime/model_runtime.h"

#include "engine/base/fd_write.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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
          out.push_back({v->at("daemon").get<long long>(), v->at("daemon_start").get<unsigned long long>(),
                         v->at("pid").get<long long>(), v->at("start").get<unsigned long long>()});
        } catch (const std::exception&) {
        }
      },
      passed);
  base::say_passed_over(path, passed, "server entry");
  return out;
}

// Runs `change` on the entries of the record at `path` under an exclusive
// flock and writes the result back. False when the file cannot be had.
bool update_record(const std::string& path, const std::function<void(std::vector<Entry>&)>& change) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  std::vector<Entry> entries = read_entries(fd, path);
  change(entries);
  std::string out;
  for (const Entry& e : entries) {
    out += base::dump_compact(base::Json{
               {"daemon", e.daemon}, {"daemon_start", e.daemon_start}, {"pid", e.pid}, {"start", e.start}}) +
           "\n";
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
  return Entry{self, *start, 0, 0};
}

}  // namespace

void set_server_record(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_record_mu);
  if (g_record_path == nullptr) g_record_path = new std::string(path);
}

void record_started_server(pid_t pid) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_record_mu);
    if (g_record_path == nullptr) return;
    path = *g_record_path;
  }
  const std::optional<Entry> self = self_entry();
  const std::optional<unsigned long long> start = base::process_start_ticks(pid);
  if (!self || !start) return;
  // Lines of this daemon whose server has ended go at the same time.
  update_record(path, [&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) {
      return e.daemon == self->daemon && e.daemon_start == self->daemon_start && !same_process(e.pid, e.start);
    });
    entries.push_back({self->daemon, self->daemon_start, pid, *start});
  });
}

int reap_recorded_servers(const std::string& path) {
  int signalled = 0;
  update_record(path, [&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) {
      if (same_process(e.daemon, e.daemon_start)) return !same_process(e.pid, e.start);
      if (same_process(e.pid, e.start) && ::kill(static_cast<pid_t>(e.pid), SIGKILL) == 0) ++signalled;
      return true;
    });
  });
  return signalled;
}

}  // namespace tamberlow::model_runtime
