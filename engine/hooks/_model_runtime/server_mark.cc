#include "engine/hooks/_model_runtime/server_mark.h"

#include "engine/base/process_look.h"

#include <atomic>
#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <set>
#include <unistd.h>

namespace tamberlow::model_runtime {

namespace {

// Rounds of SIGKILL for what a process being ended makes in the meantime.
constexpr int kKillRounds = 5;

std::atomic<unsigned long long> g_marks{0};

// The marks of this process: "<pid>.<start ticks>.".
std::string daemon_prefix(long long pid, unsigned long long start) { return fmt::format("{}.{}.", pid, start); }

// Signals the processes of this user whose mark `match` accepts, as
// signal_marked says.
int signal_matching(const std::function<bool(std::string_view)>& match, int sig) {
  int signalled = 0;
  for (int round = 0; round < kKillRounds; ++round) {
    int sent = 0;
    for (const base::ProcessId& p : base::processes_with_env(SERVER_MARK_VAR, match)) {
      // Never this process, whatever it inherited; and still the process
      // that was seen: a pid reused since is left alone.
      if (p.pid == ::getpid() || base::process_start_ticks(p.pid) != p.start) continue;
      if (::kill(p.pid, sig) == 0) ++sent;
    }
    signalled += sent;
    // A process killed is a zombie until collected, and shows no
    // environment: the next round finds only what is still alive.
    if (sent == 0 || sig != SIGKILL) break;
  }
  return signalled;
}

}  // namespace

std::string new_server_mark() {
  const pid_t self = ::getpid();
  const std::optional<unsigned long long> start = base::process_start_ticks(self);
  if (!start) return "";
  return daemon_prefix(self, *start) + std::to_string(++g_marks);
}

int signal_marked(const std::string& mark, int sig) {
  if (mark.empty()) return 0;
  return signal_matching([&mark](std::string_view value) { return value == mark; }, sig);
}

int end_marked_servers_of(const std::vector<DaemonId>& daemons) {
  if (daemons.empty()) return 0;
  std::set<std::string, std::less<>> prefixes;
  for (const auto& [pid, start] : daemons) prefixes.insert(daemon_prefix(pid, start));
  return signal_matching(
      [&prefixes](std::string_view value) {
        // The daemon's part of a mark: up to its second ".".
        const std::size_t first = value.find('.');
        const std::size_t second = first == std::string_view::npos ? first : value.find('.', first + 1);
        return second != std::string_view::npos && prefixes.count(value.substr(0, second + 1)) != 0;
      },
      SIGKILL);
}

}  // namespace tamberlow::model_runtime
