// A real recall_daemon under a backlog of slow extractions: 200 turns of 200
// sessions are handed over at once, fire-and-forget as the capture hook
// does, to a daemon whose extractor (the stand-in model server) takes
// 200 ms over every completion. While the backlog drains, "ping" is sent
// every 20 ms on a fresh connection.
//
// Counters: the ping latency (p50_ms, p99_ms; target p99 <= 50 ms) and the
// pings that got no answer (lost; target 0), the turns the daemon closed
// on before they were sent whole (unsent; target 0), the turns whose tool call is in
// the event ledger and the turns extracted (sessions with a live record)
// once the backlog has drained (both targets 200), the seconds the drain
// took, and the daemon's most threads (while the turns arrive, and once
// they all have: threads_backlog) and resident memory seen meanwhile.
//
// Run: bash scripts/bench --benchmark_filter=ExtractionBacklog
#include "bench/daemon_child.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ss = tamberlow::socket_shim;
namespace lines = tamberlow::event_journal::test_lines;
using tamberlow::base::Json;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 200;
constexpr const char* kDelayMs = "200";

// A number field of /proc/<pid>/status ("Threads", "VmRSS" in kB).
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

std::size_t distinct(const std::vector<Json>& records, const char* key, const char* only_src = nullptr) {
  std::set<std::string> seen;
  for (const Json& r : records) {
    if (only_src != nullptr && r.value("src", "") != only_src) continue;
    if (r.contains(key) && r[key].is_string()) seen.insert(r[key].get<std::string>());
  }
  return seen.size();
}

void BM_PingUnderExtractionBacklog(benchmark::State& state) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  tamberlow::base::make_dirs(project);
  ::setenv("STANDIN_DELAY_MS", kDelayMs, 1);
  const std::string extractor = tamberlow::recall_daemon::standin_models::scripted_server(
      tmp, Json::array({{{"match", "TRANSCRIPT:"}, {"reply", "[]"}}}));
  ::unsetenv("STANDIN_DELAY_MS");
  if (extractor.empty()) {
    state.SkipWithError("the stand-in model server did not start");
    return;
  }
  tamberlow::bench::DaemonProcess d({{"TAMBERLOW_LLM_URL", extractor}, {"HOME", tmp.file("home")}});
  const pid_t pid = d.child().pid;
  const std::string dir = tamberlow::entry_vault::scope_dir(project, "", "channel");

  std::vector<Json> turns;
  for (int i = 0; i < kTurns; ++i) {
    const std::string tid = "toolu_" + std::to_string(i);
    const std::string text = R"({"type": "user", "message": {"role": "user", "content": "build part )" +
                             std::to_string(i) + "\"}}\n" +
                             lines::call(tid, "Bash", {{"command", "make part-" + std::to_string(i)}}) +
                             lines::result(tid);
    const std::string path = tmp.write("sessions/session-" + std::to_string(i) + ".jsonl", text);
    turns.push_back({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", text},
                     {"transcript_path", path}, {"goal", "build every part"}});
  }

  for (auto _ : state) {
    const auto start = Clock::now();
    int unsent = 0;
    for (const Json& t : turns) {
      try {
        ss::send_only(d.sock(), t, 5.0);
      } catch (const std::exception&) {
        ++unsent;  // closed before the turn was handed over
      }
    }

    std::vector<double> ms;
    int lost = 0;
    long threads = 0, threads_backlog = 0, rss_kb = 0;
    std::size_t extracted = 0, ledger_turns = 0;
    while (extracted < static_cast<std::size_t>(kTurns - unsent) && Clock::now() - start < std::chrono::minutes(3)) {
      const auto t0 = Clock::now();
      try {
        if (ss::call(d.sock(), Json{{"op", "ping"}}, 10.0).value("ok", false)) {
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          ++lost;
        }
      } catch (const std::exception&) {
        ++lost;
      }
      const long now_threads = proc_status(pid, "Threads");
      threads = std::max(threads, now_threads);
      // Once every turn has arrived, only the backlog is left.
      if (ledger_turns == static_cast<std::size_t>(kTurns)) threads_backlog = std::max(threads_backlog, now_threads);
      ledger_turns = distinct(tamberlow::testing::read_json_lines(tamberlow::event_journal::ledger_path(dir)), "tid");
      rss_kb = std::max(rss_kb, proc_status(pid, "VmRSS"));
      extracted = distinct(tamberlow::testing::read_json_lines(tamberlow::history_sweep::_sessions_ledger_path(dir)),
                           "session", "live");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double drain_sec = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? -1.0 : ms[static_cast<std::size_t>(q * double(ms.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["pings"] = static_cast<double>(ms.size());
    state.counters["lost"] = lost;
    state.counters["unsent"] = unsent;
    state.counters["ledger_turns"] = static_cast<double>(
        distinct(tamberlow::testing::read_json_lines(tamberlow::event_journal::ledger_path(dir)), "tid"));
    state.counters["extracted"] = static_cast<double>(extracted);
    state.counters["drain_s"] = drain_sec;
    state.counters["threads_max"] = static_cast<double>(threads);
    state.counters["threads_backlog"] = static_cast<double>(threads_backlog);
    state.counters["rss_max_MB"] = static_cast<double>(rss_kb) / 1024.0;
  }
}
BENCHMARK(BM_PingUnderExtractionBacklog)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
