#include "engine/hooks/recall_daemon/daemon/loops.h"

#include "engine/base/log.h"
#include "engine/base/process.h"
#include "engine/base/time.h"
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/hooks/recall_daemon/daemon/activity.h"
#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"
#include "engine/hooks/recall_daemon/daemon/memory_release.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <unistd.h>

namespace tamberlow::recall_daemon {

namespace {

std::atomic<pid_t> g_start_parent{0};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first `n - 1` blank-separated fields of `line` and the rest of the
// line after them (its own blanks intact); fewer fields when the line ends.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t n) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < n) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    if (out.size() + 1 == n) {
      std::size_t end = line.size();
      while (end > i && is_blank(line[end - 1])) --end;
      out.push_back(line.substr(i, end - i));
      break;
    }
    std::size_t j = i;
    while (j < line.size() && !is_blank(line[j])) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool consolidation_pass(MemoryEngine& engine) {
  if (!engine.has_seen_roots()) return false;
  const Json totals = engine.consolidate_all();
  base::log_line("consolidated " + base::value_text(totals));
  return true;
}

void run_every(double period_sec, const std::function<void()>& pass) {
  for (;;) {
    base::sleep_seconds(period_sec);
    try {
      pass();
    } catch (...) {
      // The next pass comes after the usual sleep.
    }
  }
}

void _consolidation_loop(MemoryEngine& engine, double period_sec) {
  run_every(period_sec, [&engine] {
    bool passed = false;
    {
      // A pass writes: a stop waits for one under way and lets none begin.
      const ActivityHold hold = daemon_activity().enter_pass();
      passed = hold && consolidation_pass(engine);
    }
    // A pass reads each store whole and folds its use and co-use lines: what
    // it freed goes back once no connection is in progress, as after a load.
    if (passed) {
      daemon_memory_release().note_load();
      daemon_memory_release().release_if_idle(daemon_activity());
    }
  });
}

void _ledger_follow_loop(double period_sec) {
  const auto pass = [] {
    // A pass appends to ledgers: a stop waits for one under way.
    const ActivityHold hold = daemon_activity().enter_pass();
    if (hold) ledger_follow_pass();
  };
  // The first at once: the turns a daemon that stopped or died left unread
  // wait for no period.
  try {
    pass();
  } catch (...) {
  }
  run_every(period_sec, pass);
}

void idle_unload_pass(MemoryEngine& engine) {
  engine._unload_extractor_if_idle(EXTRACTOR_IDLE_SEC, false);
  engine._unload_models_if_idle();
}

void _extractor_idle_loop(MemoryEngine& engine, double period_sec) {
  // A failed extractor unload skips the reader for that pass.
  run_every(period_sec, [&engine] { idle_unload_pass(engine); });
}

void note_parent_process() { g_start_parent = ::getppid(); }

bool parent_gone() { return ::getppid() != g_start_parent.load(); }

void _parent_death_watch(double period_sec, const std::function<void()>& stop) {
  if (!env_or_empty("TAMBERLOW_NO_PARENT_WATCH").empty()) return;
  if (g_start_parent.load() == 1) return;
  for (;;) {
    base::sleep_seconds(period_sec);
    if (!parent_gone()) continue;
    base::log_line(
        "the process that started the daemon has ended \u2014 stopping (TAMBERLOW_NO_PARENT_WATCH=1 keeps it running)");
    stop();
  }
}

std::vector<pid_t> orphaned_llm_pids(std::string_view listing, uid_t uid, pid_t self) {
  std::vector<pid_t> pids;
  const std::string own_uid = std::to_string(uid);
  bool header = true;
  while (!listing.empty()) {
    const std::size_t nl = listing.find('\n');
    const std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const std::vector<std::string_view> f = split_fields(line, 4);
    if (f.size() < 4 || f[1] != "1" || f[2] != own_uid || f[3].find(ORPHAN_MARKER) == std::string_view::npos) {
      continue;
    }
    const std::optional<long long> pid = base::parse_int(f[0]);
    // A pid of 0 or below would signal a whole group or every process.
    if (!pid || *pid <= 1 || *pid == self || *pid != static_cast<pid_t>(*pid)) continue;
    pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

void _reap_orphaned_llm() {
  const base::RunResult ps =
      base::run_capture({"ps", "-eo", "pid,ppid,uid,command"},
                        std::chrono::milliseconds(static_cast<long long>(PS_TIMEOUT_SEC * 1000)));
  if (!ps.started || ps.timed_out) return;
  for (pid_t pid : orphaned_llm_pids(ps.out, ::getuid(), ::getpid())) {
    ::kill(pid, SIGTERM);  // gone already, or not ours to signal: ignored
  }
}

}  // namespace tamberlow::recall_daemon
