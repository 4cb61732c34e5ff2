// Speed of the ledger views over a warm parsed-ledger memo, as retrieval
// calls them once per prompt: outcome flips over 10,000 and 100,000 events,
// first evidence and relevant events over the latest 4,000 events for
// questions of 5 and 20 terms, first evidence for a 100 KB question, and the
// net result over 100,000 events. Each case reports p50 and p95 of its
// iterations in milliseconds.
//
// The synthetic ledgers mix 40% file views and inspections, 25% edits, 30%
// test runs and commands (about 10% of them failing) and 5% reasoning turns.

#include "engine/base/json_text.h"
#include "engine/base/time.h"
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

// One event a second from 2025-01-01, as "YYYY-MM-DDTHH:MM:SS".
std::string stamp(int i) { return tamberlow::base::iso_from_unix(1735689600.0 + i, false).substr(0, 19); }

// Words of the project the events and questions are made of.
std::string word(std::mt19937& rng) {
  static const char* kWords[] = {"parse_dates", "handler", "compute", "session", "config", "loader", "retry",
                                 "timeout", "cache", "index", "render", "schema", "token", "buffer", "client",
                                 "server", "request", "response", "payload", "encode", "decode", "stream"};
  return std::string(kWords[rng() % std::size(kWords)]) + "_" + std::to_string(rng() % 200);
}

std::string path(std::mt19937& rng) {
  return "./src/pkg" + std::to_string(rng() % 40) + "/module_" + std::to_string(rng() % 50) + ".py";
}

std::string code(std::mt19937& rng, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    out += w % 6 == 5 ? "\n    " : " ";
    out += word(rng) + (w % 3 == 0 ? " = " : "(");
  }
  return out;
}

Json make_event(int i, std::mt19937& rng) {
  Json e = {{"at", stamp(i)}, {"tid", "toolu_" + std::to_string(100000000 + i)}};
  const unsigned kind = rng() % 100;
  if (kind < 40) {
    if (kind < 25) {
      e.update({{"ev", "file_view"}, {"tool", "Read"}, {"ok", true}, {"path", path(rng)}});
    } else {
      e.update({{"ev", "inspect"}, {"tool", "Grep"}, {"ok", true}, {"cmd", word(rng) + " " + word(rng)}});
    }
  } else if (kind < 65) {
    e.update({{"ev", "file_edit"}, {"tool", "Edit"}, {"ok", true}, {"path", path(rng)}, {"symbol", word(rng)},
              {"old", code(rng, 12)}, {"new", code(rng, 16)}});
  } else if (kind < 95) {
    const bool test = kind < 80;
    const std::string cmd = test ? "cd /home/dev/project && python -m pytest tests/test_module_" +
                                       std::to_string(rng() % 80) + ".py -x -q 2>&1 | tail -40"
                                 : "git diff --stat HEAD~" + std::to_string(rng() % 9) + " -- src/pkg" +
                                       std::to_string(rng() % 40) + " && make " + word(rng);
    e.update({{"ev", test ? "test_run" : "command"}, {"tool", "Bash"}, {"ok", rng() % 10 != 0}, {"cmd", cmd}});
    if (rng() % 4 == 0) e["result"] = "FAILED " + word(rng) + " AssertionError in " + word(rng) + "\n" + code(rng, 8);
  } else {
    e.update({{"ev", "tool"}, {"tool", "think"}, {"ok", true}, {"new", code(rng, 20)}});
  }
  return e;
}

// A warm memory directory per ledger size.
const std::string& ledger(int events) {
  static tamberlow::testing::TempDir dir;
  static std::map<int, std::string> made;
  auto it = made.find(events);
  if (it != made.end()) return it->second;
  const std::string mem = dir.path() + "/mem" + std::to_string(events);
  std::filesystem::create_directories(mem);
  std::mt19937 rng(42);
  std::string text;
  for (int i = 0; i < events; ++i) text += tamberlow::base::dump_compact(make_event(i, rng)) + "\n";
  std::ofstream(ej::ledger_path(mem), std::ios::binary | std::ios::trunc) << text;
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

}  // namespace
