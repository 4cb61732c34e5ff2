// Speed of the ledger views over a warm parsed-ledger memo, as retrieval
// calls them once per prompt: outcome flips over 10,000 and 100,000 events,
// first evidence and relevant events over the latest 4,000 events for
// questions of 5 and 20 terms, first evidence for a 100 KB question, the
// net result over 100,000 events, the story digest and the record aggregates
// over 100,000 events [p95 <= 50 / 80 ms], the connected record over 10,000
// events with a 20,000-edge relation graph [p95 <= 15 ms], and the question's
// file names in a 4 MB adversarial question [p95 <= 30 ms], and the
// resonance profile (below). Each case reports p50 and p95 of its iterations
// in milliseconds. The ledgers are those of bench/synthetic_ledger.h.
//
// Resonance profile: over ledgers of 1,000, 10,000 and 100,000 events with
// the graph their event edges give, for a 12-word question naming a file
// and a step, memo warm:
//   BM_Resonant/N/0   every switch off [p95 <= 15 ms at 10,000, <= 80 ms at
//                     100,000]
//   BM_Resonant/N/1   every switch on [at most twice the figures above]
//   BM_ResonantCold/N the memo emptied before each call (switches off)
//   BM_ResonantSplit/N the phases one by one: query (the whole record in
//                     step order), relevant events, flips, graph and spine,
//                     seeds and spreading, rendering; mean ms per phase
// Each reports the process's peak RSS so far (MB).

#include "bench/synthetic_ledger.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/resonance.h"
#include "engine/hooks/recall_daemon/ingest/event_edges.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ej = tamberlow::event_journal;
using tamberlow::base::Json;

namespace {

using namespace tamberlow::bench::ledger;

// A warm memory directory per ledger size.
const std::string& ledger(int events) {
  static tamberlow::testing::TempDir dir;
  static std::map<int, std::string> made;
  auto it = made.find(events);
  if (it != made.end()) return it->second;
  const std::string mem = dir.path() + "/mem" + std::to_string(events);
  std::filesystem::create_directories(mem);
  write_ledger(mem, events);
  write_graph(mem, events);
  ej::query(mem);  // warm the memo
  return made.emplace(events, mem).first->second;
}

std::string question(int terms, unsigned seed) {
  std::mt19937 rng(seed);
  std::string q = "when did we first see";
  for (int t = 0; t < terms; ++t) q.append(" ").append(t % 4 == 3 ? path(rng) : word(rng));
  return q + " fail?";
}

// Times each iteration and reports p50 / p95 in milliseconds.
template <typename F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_Flips(benchmark::State& state) {
  const std::string& mem = ledger(static_cast<int>(state.range(0)));
  timed(state, [&] { benchmark::DoNotOptimize(ej::flips(mem).transitions.size()); });
}
BENCHMARK(BM_Flips)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FirstSeen(benchmark::State& state) {
  const std::string& mem = ledger(100000);
  const std::string q = question(static_cast<int>(state.range(0)), 7);
  timed(state, [&] { benchmark::DoNotOptimize(ej::render_first_seen(ej::first_seen(mem, q)).size()); });
}
BENCHMARK(BM_FirstSeen)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_RelevantEvents(benchmark::State& state) {
  const std::string& mem = ledger(100000);
  const std::string q = question(static_cast<int>(state.range(0)), 9) + " at step 99500";
  timed(state, [&] { benchmark::DoNotOptimize(ej::render_events_block(ej::relevant_events(mem, q).events).size()); });
}
BENCHMARK(BM_RelevantEvents)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_FirstSeenLongQuestion(benchmark::State& state) {
  const std::string& mem = ledger(100000);
  std::mt19937 rng(11);
  std::string q;
  while (q.size() < 100000) q += (rng() % 8 == 0 ? path(rng) : word(rng)) + " ";
  timed(state, [&] { benchmark::DoNotOptimize(ej::first_seen(mem, q).pairs.size()); });
  state.counters["question_bytes"] = static_cast<double>(q.size());
}
BENCHMARK(BM_FirstSeenLongQuestion)->Unit(benchmark::kMillisecond);

void BM_DurableChanges(benchmark::State& state) {
  const std::string& mem = ledger(100000);
  timed(state, [&] { benchmark::DoNotOptimize(ej::durable_changes(mem).size()); });
}
BENCHMARK(BM_DurableChanges)->Unit(benchmark::kMillisecond);

void BM_StoryDigest(benchmark::State& state) {
  const std::string& mem = ledger(100000);
  timed(state, [&] { benchmark::DoNotOptimize(ej::story_digest(mem).size()); });
}
BENCHMARK(BM_StoryDigest)->Unit(benchmark::kMillisecond);

void BM_ActivityAggregates(benchmark::State& state) {
  const std::string& mem = ledger(100000);
  timed(state, [&] { benchmark::DoNotOptimize(ej::activity_aggregates(mem).size()); });
}
BENCHMARK(BM_ActivityAggregates)->Unit(benchmark::kMillisecond);

void BM_ConnectedRecord(benchmark::State& state) {
  const std::string& mem = ledger(10000);
  std::mt19937 rng(3);
  const std::string q = "why did " + word(rng) + " in " + path(rng).substr(2) + " fail at step 5000 after " + word(rng);
  ej::connected_record(mem, q);  // warm the graph memo
  timed(state, [&] { benchmark::DoNotOptimize(ej::connected_record(mem, q).size()); });
}
BENCHMARK(BM_ConnectedRecord)->Unit(benchmark::kMillisecond);

// A 4 MB question of "ab./" runs, the case that makes the pattern quadratic.
void BM_FileFragmentsAdversarial(benchmark::State& state) {
  std::string q;
  while (q.size() < 4000000) q += "ab./";
  timed(state, [&] { benchmark::DoNotOptimize(ej::file_fragments(q, 4).size()); });
  state.counters["question_bytes"] = static_cast<double>(q.size());
}
BENCHMARK(BM_FileFragmentsAdversarial)->Unit(benchmark::kMillisecond);

// --- Resonance profile --------------------------------------------------------

// A warm memory directory per size whose graph holds the edges derived from
// its ledger's events.
const std::string& resonance_ledger(int events) {
  static tamberlow::testing::TempDir dir;
  static std::map<int, std::string> made;
  auto it = made.find(events);
  if (it != made.end()) return it->second;
  const std::string mem = dir.path() + "/res" + std::to_string(events);
  std::filesystem::create_directories(mem);
  write_ledger(mem, events);
  tamberlow::recall_daemon::derive_event_edges_plain(mem, events);
  ej::query(mem);
  return made.emplace(events, mem).first->second;
}

// Twelve words naming a file and a step of the record.
std::string resonance_question(int events) {
  return "why did parse_dates_12 in src/pkg3/module_7.py fail again after step " + std::to_string(events / 2) +
         " retry?";
}

void report_rss(benchmark::State& state) {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  state.counters["peak_rss_mb"] = static_cast<double>(use.ru_maxrss) / 1024.0;
}

ej::ResonanceOptions switches(bool on) {
  ej::ResonanceOptions o;
  o.entropy_dedup = o.energy_budget = o.pulse_echo = o.standing_wave = o.eigen_prior = o.induction = o.relational = on;
  return o;
}

void BM_Resonant(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const std::string& mem = resonance_ledger(events);
  const std::string q = resonance_question(events);
  const ej::ResonanceOptions o = switches(state.range(1) != 0);
  ej::resonant_record(mem, q, o);  // warm the graph memo
  std::size_t chars = 0;
  timed(state, [&] { chars = ej::resonant_record(mem, q, o).size(); });
  state.counters["profile_bytes"] = static_cast<double>(chars);
  state.counters["graph_edges"] =
      static_cast<double>(ej::graph_edges(mem) ? ej::graph_edges(mem)->size() : 0);
  report_rss(state);
}
BENCHMARK(BM_Resonant)
    ->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_ResonantCold(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const std::string& mem = resonance_ledger(events);
  const std::string q = resonance_question(events);
  std::vector<double> ms;
  for (auto _ : state) {
    ej::_clear_ledger_memo();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ej::resonant_record(mem, q).size());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  report_rss(state);
}
BENCHMARK(BM_ResonantCold)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ResonantSplit(benchmark::State& state) {
  namespace rs = ej::resonance;
  const int events = static_cast<int>(state.range(0));
  const std::string& mem = resonance_ledger(events);
  const std::string q = resonance_question(events);
  std::map<std::string, double> total;
  auto phase = [&](const char* name, auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    total[name] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    rs::Ordered rec;
    phase("query_ms", [&] { rec = rs::order_record(ej::internal::whole_record(mem)); });
    phase("relevant_ms", [&] { benchmark::DoNotOptimize(ej::relevant_events(mem, q, 10).events.size()); });
    std::vector<ej::OutcomeTransition> trs;
    phase("flips_ms", [&] { trs = ej::flips(mem, nullptr, 8).transitions; });
    rs::Spine spine;
    phase("graph_spine_ms", [&] { spine = rs::event_spine(mem, rec); });
    rs::StepMap act(rec.smin(), rec.smax(), rec.events.size());
    // Seeds call relevant_events again: its figure is taken off.
    phase("seeds_spread_ms", [&] {
      rs::seed(act, mem, q, rec, trs);
      rs::spread(act, spine, false);
    });
    phase("render_ms", [&] { benchmark::DoNotOptimize(rs::render(rec, act, q, {}).size()); });
  }
  const double n = static_cast<double>(state.iterations());
  for (const auto& [name, ms] : total) state.counters[name] = ms / n;
  state.counters["seeds_spread_ms"] = (total["seeds_spread_ms"] - total["relevant_ms"]) / n;
  report_rss(state);
}
BENCHMARK(BM_ResonantSplit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
