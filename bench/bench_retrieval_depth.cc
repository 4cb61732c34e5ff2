// What the event ledger adds to a retrieval: the exact digests (causal,
// state as of a step, first evidence), the recorded events relevant to the
// query with their semantic top-up, and the whole retrieval with digests and
// boosts on.
//
// Projects carry the relation graph and co-use log of memory_project.h, plus
// a ledger of one event a second from synthetic_ledger.h and the ledger's own
// "precedes" and cause edges. Forms:
//   Depth         retrieve in process at 10,000 entries over a 10,000-event
//                 ledger, queries rotating plain, causal, step, file-name,
//                 current-state and first-evidence forms (target p95
//                 <= 6 ms).
//   Digests       the three digests alone, warm ledger memo, at 10,000 and
//                 100,000 events (targets p95 <= 3 ms and <= 25 ms).
//   EventRecall   the same retrieval with TAMBERLOW_EVENT_RECALL=1 and a
//                 warm event index (target: <= +2 ms beside Depth).
//   IndexBuild    the first event index over 4,000 events, no vector file
//                 and no memo (report only).
// Each case reports p50 and p95 over its iterations in milliseconds.
#include "bench/memory_project.h"
#include "bench/synthetic_ledger.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/inhouse/_event_catalog/event_catalog.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace tamberlow::bench::memory;
namespace lg = tamberlow::bench::ledger;

// The six question forms, each naming words and files of the ledger.
std::vector<std::string> depth_queries(const Project& p) {
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) {
    const std::string file = "src/pkg" + std::to_string(i * 3 % 40) + "/module_" + std::to_string(i * 7 % 50) + ".py";
    out.push_back(p.queries[i % p.queries.size()]);
    out.push_back("what change fixed the tests in " + file + "?");
    out.push_back("what did " + file + " contain at step " + std::to_string(1000 + i * 613));
    out.push_back("where is module_" + std::to_string(i * 11 % 50) + ".py loaded");
    out.push_back("what is the current state of " + file);
    out.push_back("when did we first see compute_" + std::to_string(i * 17 % 200));
  }
  return out;
}

// A project of `entries` entries whose memory directory holds a ledger of
// `events` events and the ledger's edges beside the fact graph. Sizes off
// the ones other benchmarks use, so their projects stay without a ledger.
Project& ledger_project(int entries, int events) {
  Project& p = project(entries);
  static std::map<Project*, int> written;
  if (written[&p] == events) return p;
  const std::string mem = ev::project_memory_dir(p.root);
  const std::string gp = tamberlow::relation_web::graph_path(mem);
  const std::string facts = tamberlow::base::read_file(gp).value_or("");
  lg::write_graph(mem, events);
  const std::string ledger_edges = tamberlow::base::read_file(gp).value_or("");
  if (!tamberlow::base::atomic_write(gp, facts + ledger_edges)) throw std::runtime_error("cannot write the graph");
  lg::write_ledger(mem, events);
  written[&p] = events;
  return p;
}

rd::MemoryEngine& engine() {
  static rd::MemoryEngine* e = [] {
    auto* m = new rd::MemoryEngine;
    m->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    m->for_tests().models._reranker.with([](rd::Reranker& f) { f = sm::lexical_reranker(); });
    return m;
  }();
  return *e;
}

void time_depth(benchmark::State& state, bool event_recall) {
  Project& p = ledger_project(10002, 10000);
  if (event_recall) {
    ::setenv("TAMBERLOW_EVENT_RECALL", "1", 1);
  } else {
    ::unsetenv("TAMBERLOW_EVENT_RECALL");
  }
  const std::vector<std::string> qs = depth_queries(p);
  for (const std::string& q : qs) engine().retrieve("bench", p.root, q);  // memos and index warm
  Times t;
  std::size_t i = 0, with_digest = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    std::string block;
    timed(t, [&] { block = engine().retrieve("bench", p.root, q); });
    with_digest += block.find("(exact") != std::string::npos ? 1 : 0;
  }
  ::unsetenv("TAMBERLOW_EVENT_RECALL");
  t.report(state);
  state.counters["exact_share"] = static_cast<double>(with_digest) / static_cast<double>(std::max<std::size_t>(i, 1));
}

void BM_Depth(benchmark::State& state) { time_depth(state, false); }
BENCHMARK(BM_Depth)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_EventRecall(benchmark::State& state) { time_depth(state, true); }
BENCHMARK(BM_EventRecall)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Digests(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  Project& p = ledger_project(events == 10000 ? 1003 : 1004, events);
  const std::string mem = ev::project_memory_dir(p.root);
  const std::vector<std::string> qs = depth_queries(p);
  rd::Retrieval& r = engine().for_tests().retrieval;
  auto digests = [&](const std::string& q) {
    benchmark::DoNotOptimize(r._ledger_causal_digest(mem, q));
    benchmark::DoNotOptimize(r._ledger_state_digest(mem, q, true));
    benchmark::DoNotOptimize(r._first_evidence_block(mem, q));
  };
  for (const std::string& q : qs) digests(q);  // the parsed ledger, warm
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    timed(t, [&] { digests(q); });
  }
  t.report(state);
}
BENCHMARK(BM_Digests)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_IndexBuild(benchmark::State& state) {
  Project& p = ledger_project(1005, 4000);
  const std::string mem = ev::project_memory_dir(p.root);
  Times t;
  for (auto _ : state) {
    state.PauseTiming();
    tamberlow::event_catalog::_clear_index_memo();
    std::remove((mem + "/" + std::string(tamberlow::event_catalog::EVENT_VECTORS_FILE)).c_str());
    state.ResumeTiming();
    timed(t, [&] {
      benchmark::DoNotOptimize(engine().for_tests().retrieval._event_evidence_block(mem, "why did the loader fail"));
    });
  }
  t.report(state);
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
