// The event-edge refresh of one extract turn on a large project: a ledger of
// 20,000 events and a relation graph of about 40,000 edges (the ~20,000 edges
// derived from the ledger plus 20,000 memory relation edges).
//
//   BM_EventEdgesTurn/full     one turn: 10 new events appended to the ledger
//                              and 3 relation edges appended by ingestion
//                              (both untimed), then the refresh. The ledger
//                              is past the window, so every turn also drops
//                              the edges of the events that left it: the
//                              graph file is rewritten.
//   BM_EventEdgesTurn/growing  the same on a ledger of 15,000 events that
//                              has not reached the window (no rewrite)
//   BM_EventEdgesUnchanged     the refresh again with nothing new
//   ...Plain                   the same turns computed from scratch (the
//                              refresh without its cache)
//
// All start from a warm process (ledger and graph read once before).
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/ingest/event_edges.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace {

namespace rd = tamberlow::recall_daemon;
namespace rw = tamberlow::relation_web;
using tamberlow::base::Json;

constexpr int kEvents = 20000;
constexpr int kEventsGrowing = 15000;
constexpr int kGraphEdges = 40000;
constexpr int kTurnEvents = 10;
constexpr int kTurnRelationEdges = 3;

// prefix + n, built by appending (GCC 12 warns falsely on "x" + to_string()).
std::string numbered(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

std::string stamp(int n) {
  char at[32];
  std::snprintf(at, sizeof at, "2025-%02d-%02dT%02d:%02d:%02d", 1 + n / 2592000 % 12, 1 + n / 86400 % 30, n / 3600 % 24,
                n / 60 % 60, n % 60);
  return at;
}

// Edits, views, test runs that sometimes fail, and commands.
Json make_event(int i, std::mt19937& rng) {
  const std::string tid = numbered("toolu_01", 100000000 + i) + "AbCdEfGh";
  const std::string path = numbered("./src/pkg", rng() % 40) + numbered("/module_", rng() % 50) + ".py";
  const unsigned kind = rng() % 10;
  if (kind < 4) {
    return {{"ev", "file_edit"}, {"at", stamp(i)}, {"tool", "Edit"}, {"ok", true}, {"tid", tid}, {"path", path},
            {"old", "value = compute(alpha)"}, {"new", "value = compute(alpha, beta)"},
            {"symbol", numbered("handler_", rng() % 300)}};
  }
  if (kind < 6) return {{"ev", "file_view"}, {"at", stamp(i)}, {"tool", "Read"}, {"ok", true}, {"tid", tid}, {"path", path}};
  if (kind < 8) {
    return {{"ev", "test_run"}, {"at", stamp(i)}, {"tool", "Bash"}, {"ok", rng() % 3 != 0}, {"tid", tid},
            {"cmd", numbered("python -m pytest tests/test_module_", rng() % 20) + ".py -x -q"}};
  }
  return {{"ev", "command"}, {"at", stamp(i)}, {"tool", "Bash"}, {"ok", true}, {"tid", tid},
          {"cmd", numbered("git diff --stat -- src/pkg", rng() % 40)}};
}

struct Project {
  tamberlow::testing::TempDir root;
  std::string mem_dir = root.path() + "/mem";
  std::string graph = rw::graph_path(mem_dir);
  std::unique_ptr<rd::MemoryEngine> eng = std::make_unique<rd::MemoryEngine>();
  std::mt19937 rng{42};
  int next_event = 0;
  int next_edge = 0;

  explicit Project(int events) {
    tamberlow::base::make_dirs(mem_dir);
    append_events(events);
    std::string text;
    for (int i = 0; i < kGraphEdges - events; ++i) text += relation_line();
    tamberlow::base::append_locked(graph, text);
    eng->for_tests().ingest._derive_event_edges(mem_dir);
  }

  std::string relation_line() {
    const int i = next_edge++;
    Json e = rw::new_edge(numbered("component_", i % 3000), "related_to", numbered("service_", i % 1700),
                          {.fact_id = numbered("m", i / 4), .provenance = Json{{"source", "auto-capture"}}});
    return tamberlow::base::dump_spaced(e, tamberlow::base::NonAscii::kKeep) + "\n";
  }

  void append_events(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += tamberlow::event_journal::ledger_line(make_event(next_event++, rng));
    tamberlow::base::append_locked(tamberlow::event_journal::ledger_path(mem_dir), text);
  }

  void turn() {
    append_events(kTurnEvents);
    for (int i = 0; i < kTurnRelationEdges; ++i) tamberlow::base::append_locked(graph, relation_line());
  }
};

// state.range(0): 1 for the full ledger, 0 for the growing one.
Project& project(const benchmark::State& state) {
  static Project full(kEvents);
  static Project growing(kEventsGrowing);
  return state.range(0) ? full : growing;
}

int refresh(Project& p, bool plain) {
  return plain ? rd::derive_event_edges_plain(p.mem_dir, rd::EVENT_EDGE_WINDOW)
               : p.eng->for_tests().ingest._derive_event_edges(p.mem_dir);
}

void turns(benchmark::State& state, bool plain) {
  Project& p = project(state);
  long long appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.turn();
    state.ResumeTiming();
    appended += refresh(p, plain);
  }
  state.counters["appended/turn"] = static_cast<double>(appended) / static_cast<double>(state.iterations());
  state.counters["graph_edges"] = static_cast<double>(rw::load_graph(p.graph).size());
}

void unchanged(benchmark::State& state, bool plain) {
  Project& p = project(state);
  refresh(p, plain);
  for (auto _ : state) benchmark::DoNotOptimize(refresh(p, plain));
}

void BM_EventEdgesTurn(benchmark::State& state) { turns(state, false); }
void BM_EventEdgesUnchanged(benchmark::State& state) { unchanged(state, false); }
void BM_EventEdgesTurnPlain(benchmark::State& state) { turns(state, true); }
void BM_EventEdgesUnchangedPlain(benchmark::State& state) { unchanged(state, true); }

void ledgers(benchmark::internal::Benchmark* b) {
  b->ArgNames({"full"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
}

}  // namespace

// A fixed number of turns keeps the growing ledger below the window.
BENCHMARK(BM_EventEdgesTurn)->Apply(ledgers)->Iterations(300);
BENCHMARK(BM_EventEdgesUnchanged)->Apply(ledgers)->MinTime(1.0);
BENCHMARK(BM_EventEdgesTurnPlain)->Apply(ledgers)->Iterations(5);
BENCHMARK(BM_EventEdgesUnchangedPlain)->Apply(ledgers)->MinTime(1.0);
