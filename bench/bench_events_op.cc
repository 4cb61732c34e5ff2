// The "events" op through a recall_daemon child's socket, caches warm:
//   ListingSocket    the default listing (last 100 durable events) of a
//                    100,000-event ledger [round trip p95 <= 3 ms]
//   ConnectedSocket  the connected slice for a 4 MB question of "ab./" runs
//                    (the case that makes the file-name pattern quadratic)
//                    over a 10,000-event ledger with a 20,000-edge relation
//                    graph [round trip p95 <= 1 s]
//   ResonantSocket   the resonance profile for a 12-word question over a
//                    10,000-event ledger whose graph holds the edges its
//                    events give [round trip p95 <= 20 ms]
// Each case reports p50 and p95 in milliseconds.
//   LedgerRss        the daemon's resident memory before and after it has
//                    read a 50,000-event ledger (a listing and the story
//                    digest) and held it in its memo: rss_before_mb,
//                    rss_after_mb and the growth per event (B_per_event)
#include "bench/memory_project.h"
#include "bench/synthetic_ledger.h"
#include "engine/hooks/recall_daemon/ingest/event_edges.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

using namespace tamberlow::bench::memory;
namespace lg = tamberlow::bench::ledger;

// A project root whose channel ledger holds `events` events.
const std::string& project_with_ledger(int events) {
  static tamberlow::testing::TempDir dir;
  static std::map<int, std::string> made;
  auto it = made.find(events);
  if (it != made.end()) return it->second;
  const std::string root = dir.path() + "/p" + std::to_string(events);
  const std::string mem = ev::scope_dir(root, "bench", "channel");
  std::filesystem::create_directories(mem);
  lg::write_ledger(mem, events);
  lg::write_graph(mem, events);
  return made.emplace(events, root).first->second;
}

void check(const Json& reply) {
  if (!reply.contains("block") || reply.contains("error")) throw std::runtime_error("events failed: " + reply.dump());
}

void BM_ListingSocket(benchmark::State& state) {
  const std::string& root = project_with_ledger(100000);
  Daemon d(RECALL_DAEMON_BIN, root);
  const Json req = {{"op", "events"}, {"ws", "bench"}, {"root", root}};
  check(d.call(req));
  Times t;
  for (auto _ : state) timed(t, [&] { check(d.call(req)); });
  t.report(state);
}
BENCHMARK(BM_ListingSocket)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ConnectedSocket(benchmark::State& state) {
  const std::string& root = project_with_ledger(10000);
  Daemon d(RECALL_DAEMON_BIN, root);
  std::string q = "why did step 5000 fail ";
  while (q.size() < 3900000) q += "ab./";
  const Json req = {{"op", "events"}, {"ws", "bench"}, {"root", root}, {"connected", true}, {"query", q}};
  check(d.call(req));
  Times t;
  for (auto _ : state) timed(t, [&] { check(d.call(req)); });
  t.report(state);
  state.counters["question_bytes"] = static_cast<double>(q.size());
}
BENCHMARK(BM_ConnectedSocket)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ResonantSocket(benchmark::State& state) {
  static tamberlow::testing::TempDir dir;
  const std::string root = dir.path() + "/resonant";
  const std::string mem = ev::scope_dir(root, "bench", "channel");
  std::filesystem::create_directories(mem);
  lg::write_ledger(mem, 10000);
  tamberlow::recall_daemon::derive_event_edges_plain(mem, 10000);
  Daemon d(RECALL_DAEMON_BIN, root);
  const Json req = {{"op", "events"}, {"ws", "bench"}, {"root", root}, {"resonant", true},
                    {"query", "why did parse_dates_12 in src/pkg3/module_7.py fail again after step 5000 retry?"}};
  check(d.call(req));
  Times t;
  for (auto _ : state) timed(t, [&] { check(d.call(req)); });
  t.report(state);
}
BENCHMARK(BM_ResonantSocket)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LedgerRss(benchmark::State& state) {
  constexpr int kEvents = 50000;
  const std::string& root = project_with_ledger(kEvents);
  for (auto _ : state) {
    Daemon d(RECALL_DAEMON_BIN, root, /*warm=*/false);
    const double before = d.rss_mb();
    check(d.call(Json{{"op", "events"}, {"ws", "bench"}, {"root", root}}));
    check(d.call(Json{{"op", "events"}, {"ws", "bench"}, {"root", root}, {"story", true}}));
    const double after = d.rss_mb();
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = after;
    state.counters["B_per_event"] = (after - before) * 1024.0 * 1024.0 / kEvents;
  }
}
BENCHMARK(BM_LedgerRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
