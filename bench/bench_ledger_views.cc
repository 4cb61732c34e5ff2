// Speed of the ledger views over a warm parsed-ledger memo, as retrieval
// calls them once per prompt: outcome flips over 10,000 and 100,000 events,
// first evidence and relevant events over the latest 4,000 events for
// questions of 5 and 20 terms, first evidence for a 100 KB question, the
// net result over 100,000 events, the story digest and the record aggregates
// over 100,000 events [p95 <= 50 / 80 ms], the connected record over 10,000
// events with a 20,000-edge relation graph [p95 <= 15 ms], and the question's
// file names in a 4 MB adversarial question [p95 <= 30 ms]. Each case reports
// p50 and p95 of its iterations in milliseconds.
// The ledgers are those of bench/synthetic_ledger.h.

#include "bench/synthetic_ledger.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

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
  for (int t = 0; t < terms; ++t) q += " " + (t % 4 == 3 ? path(rng) : word(rng));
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

}  // namespace
